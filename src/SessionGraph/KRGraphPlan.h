#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// What the graph factory resolved when it built a graph: every mixer input with the
// bus or track and channel feeding it, and the units of each kind the setters reach.
// The setters and the automation unit work from this table, so nothing walks the
// graph per cycle or per parameter change.
//
// Made on the building thread and read-only afterwards; held by the master mixer and
// the automation unit of the graph, and by the running graph that acts on it. Unit
// pointers are not owned: the plan is used no longer than the master mixer that holds
// it, which owns the graph below it.

#include "KRParameter.h"
#include "KRTransportClock.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KRAudioTrackAudioUnit;
class KRAutomationAudioUnit;
class KRBusMixerAudioUnit;
class KRMasterMixerAudioUnit;
class KRMetronomeAudioUnit;
class KRMusicRecordingAudioUnit;
class KRMusicTrackAudioUnit;
class KRRecordingAudioUnit;
class KRSoundRecordingAudioUnit;
class KRSoundBus;
class KRSoundTrack;
class KRTrackGain;
class VNAudioUnit;

// One mixer input and what feeds it.
struct KRGraphRoute {
    KRBusMixerAudioUnit* mixer = nullptr;
    size_t input = 0;
    KRSoundBus* bus = nullptr; // the bus or track feeding the input
    KRSoundTrack* track = nullptr; // the same when it is a track
    unsigned channel = 0;
    bool output = false; // the bus's output route (not a send)
};

struct KRGraphPlan {
    std::shared_ptr<KRTransportClock> clock; // null in the live-monitoring graph
    KRMasterMixerAudioUnit* master = nullptr;
    std::vector<KRBusMixerAudioUnit*> mixers; // the master first, then the bus mixers
    std::vector<KRGraphRoute> routes; // by mixer, then input index
    std::vector<KRAudioTrackAudioUnit*> audioTracks;
    std::vector<KRMusicTrackAudioUnit*> musicTracks;
    std::vector<KRSoundRecordingAudioUnit*> soundRecorders;
    std::vector<KRMusicRecordingAudioUnit*> musicRecorders;
    std::vector<KRMetronomeAudioUnit*> metronomes;
    KRAutomationAudioUnit* automation = nullptr;
    // The gains of the tracks' and buses' outputs and of their sends, in the graphs with
    // a clock (owned: they feed the mixers' routes while the graph lives).
    std::vector<std::shared_ptr<KRTrackGain>> gains;
    // The parameters the mixers' routes read their volume and pan from (held, so that
    // they outlive the graph whatever becomes of their track or bus).
    std::vector<std::shared_ptr<const KRParameter>> parameters;
    // The units made of the registries' entries, by the entry's name, in build order.
    std::vector<std::pair<std::string, VNAudioUnit*>> units;

    // The output gain of a track or bus, or given a bus name the gain of its send to that
    // bus; null in a graph without gains.
    KRTrackGain* gainOf(const KRSoundBus* bus, std::string_view send = {}) const;
    // Sound recorders, then music recorders.
    std::vector<KRRecordingAudioUnit*> recorders() const;

    // The output routes of a track or bus, in mixer and input order.
    std::vector<const KRGraphRoute*> outputRoutesOf(const KRSoundBus* bus) const;
};
