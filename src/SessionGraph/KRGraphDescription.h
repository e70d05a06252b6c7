#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// What the graph factory builds a session's graph from and what its setters apply:
// the mix as the session holds it (tracks and buses with their outputs, sends,
// inserts, levels and pans; tempo, metre, grid) and the little of the application's
// state a graph needs (new units of the registry's entries by name, whether armed
// tracks record, the master's level, the metronome, where playback starts, who hears
// of automated values). The caller describes; the factory reads nothing else, so it
// knows no model.
//
// The functions a description holds are called on the thread that builds or starts
// the graph, and on the main thread.

#include "KRSoundSession.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KRMetronomeKit;
class KRTakePlace;
class NotificationCenter;
class KRTransportHost;
class KRUnitRegistry;
class VNAudioUnit;

struct KRGraphDescription {
    double sampleRate = 44100;
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    std::vector<std::shared_ptr<KRSoundBus>> buses;
    double tempo = 120;
    KRTimeSignature timeSignature;
    unsigned quantization = 0;

    float masterVolume = 1.0f;
    bool metronomeEnabled = false;
    // What a real-time graph's metronome plays, kept open between the graphs of one
    // transport; none: the metronome opens a kit of its own.
    std::shared_ptr<KRMetronomeKit> metronomeKit;
    // Armed tracks record in a real-time graph (the transport records or is about to).
    bool records = false;
    // Where their chunks go, journaled; none: the private temporary folder.
    std::shared_ptr<const KRTakePlace> takePlace;
    // What a playback graph plays at from its first cycle: the speed and the pitch, cents.
    double playbackRate = 1;
    float playbackCents = 0;
    // The threads an offline graph renders its cycles on (1: the render's own alone).
    unsigned renderThreads = 1;
    // A new unit of the registries' entry of that name, with its settings, for the graph
    // being built: an input (which may name an effect, an instrument), an effect or
    // instrument. A null answer (or none set) leaves the unit out.
    std::function<std::shared_ptr<VNAudioUnit>(const std::string& name)> makeInput;
    std::function<std::shared_ptr<VNAudioUnit>(const std::string& name)> makeEffect;
    // A real-time graph starts playing here; none: where its clock stands.
    std::function<double()> startPosition;
    // Where the graph's units announce what happens in them (the metronome's beats, a
    // unit's request to be built again, automated values): the centre of the model the
    // graph plays for, which outlives the graph. None (an offline render): nothing is
    // announced.
    NotificationCenter* notificationCenter = nullptr;
    // A track's or bus's automated values were copied into it (main thread); none:
    // announced on the notification centre above.
    std::function<void(const std::shared_ptr<KRSoundBus>& bus)> parametersChanged;

    // The session with units made of the registries' entries, and nothing of the
    // transport's: what an offline render needs. Any thread that may read the session
    // (the registries take their lock).
    static KRGraphDescription offline(const KRSoundSession& session, const KRUnitRegistry& registry);
    // ... with the registries and the transport's state as the host (the model) holds
    // them now. Main thread.
    static KRGraphDescription of(const KRSoundSession& session, KRTransportHost& host);
};
