#pragma once

// What a user reads for a bus, a track, an effect, a route or an automation parameter.
// Every screen and editor names them through these, never by what the model keys them
// with: a routing name ("bus5-6"), a track's UUID or an effect's instance name
// ("vornak_reverb-bus5-6").
//
// Main thread.

#include <cstddef>
#include <optional>
#include <string>

class KRModel;
class KRSoundBus;
class KRSoundSession;

namespace KRDisplayNames {

// "Track n" for the track at `index` (from 0) while it has no title.
std::string untitledTrack(size_t index);
// A bus's or track's title. An untitled track is "Track n" after its place in `session`;
// an untitled bus "Bus n" after its routing name (bus1-2 is Bus 1, bus5-6 Bus 3), or after
// its place in `session` when the name holds no channel pair.
std::string bus(const KRSoundSession* session, const KRSoundBus& bus);
// Where a routing name leads: the model output's title ("output" is the main output),
// the session bus's name as bus() gives it, "no output" for none.
std::string route(const KRModel& model, const std::optional<std::string>& name);
// The insert at `index` of `bus`: its plug-in's title, numbered from the second insert
// of one plug-in on the bus ("Reverb 2"); "(missing)" when its plug-in is gone.
std::string insert(const KRModel& model, const KRSoundBus& bus, size_t index);
// An automation parameter of `bus`: its title; a send's level is "Aux" and the name of
// the bus it feeds.
std::string automationParameter(const KRModel& model, const KRSoundBus& bus, const std::string& parameter);

} // namespace KRDisplayNames
