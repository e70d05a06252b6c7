#pragma once

// What the transport asks of the session graph: building the live-monitoring and the
// playback-and-recording graphs of a session, and changing a built graph's parameters.
// KRSessionGraphServices implements it over the graph factory; tests give their own.
//
// `root` is the transport's running graph: the output unit with the master meter and
// the factory's graph behind it, or any unit above the factory's root. Main thread,
// while the graph is built and while it runs (setters act on the running graph).

#include "KRModelTransport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRMusicSegment;
class KRMutableAudioSegment;
class KRSoundBus;
class KRSoundSession;
class KRSoundTrack;
class KRTrackSegment;
class VNAudioUnit;

// What the recorders of a stopped graph hold for one track.
struct KRRecordedTake {
    std::shared_ptr<KRSoundTrack> track;
    // Sound: the chunks in recorded order, at the rate below.
    std::vector<std::shared_ptr<KRMutableAudioSegment>> chunks;
    double sampleRate = 0;
    // Music: the recorded segments, notes included.
    std::vector<std::shared_ptr<KRMusicSegment>> musicSegments;
    bool isMusic = false;
};

class KRGraphServices {
public:
    virtual ~KRGraphServices() = default;

    // Building ---------------------------------------------------------------------
    // The master mixer of the live-monitoring graph; null when none can be built.
    virtual std::shared_ptr<VNAudioUnit> liveMonitoringGraph(const std::shared_ptr<KRSoundSession>& session) = 0;
    // The automation unit over the full real-time graph; null when none can be built.
    virtual std::shared_ptr<VNAudioUnit> playbackAndRecordingGraph(const std::shared_ptr<KRSoundSession>& session) = 0;
    // A new master meter, to be given the graph's format and the graph as provider.
    virtual std::shared_ptr<VNAudioUnit> makeMasterMeter() = 0;

    // Setters on a built graph -----------------------------------------------------
    virtual void applyParametersOfSession(const KRSoundSession& session, VNAudioUnit& root) = 0;
    virtual void applyBusSoloMuteOfSession(const KRSoundSession& session, VNAudioUnit& root) = 0;
    // The output of `track` (a track or bus) plays at `volume` from the next cycle on;
    // the graph's fades and automation still apply to a track.
    virtual void setTrackVolume(float volume, const KRSoundBus& track, VNAudioUnit& root) = 0;
    // The send of `track` to bus `bus` plays at `level`.
    virtual void setSendLevel(float level, const KRSoundBus& track, const std::string& bus, VNAudioUnit& root) = 0;
    virtual void setLeftPan(float pan, const KRSoundBus& track, VNAudioUnit& root) = 0;
    virtual void setRightPan(float pan, const KRSoundBus& track, VNAudioUnit& root) = 0;
    virtual void setRecordingEnabled(bool enabled, VNAudioUnit& root) = 0;
    virtual void setCurrentPosition(double seconds, VNAudioUnit& root) = 0;
    virtual void setMasterVolume(float volume, VNAudioUnit& root) = 0;
    virtual void setMetronomeEnabled(bool enabled, VNAudioUnit& root) = 0;
    virtual void setTempo(float tempo, VNAudioUnit& root) = 0;
    virtual void setPlaybackRate(double rate, VNAudioUnit& root) = 0;
    virtual void setPlaybackCents(float cents, VNAudioUnit& root) = 0;

    // Reading a running graph ------------------------------------------------------
    // Switches the meters of every bus mixer and master meter.
    virtual void setMeteringEnabled(bool enabled, VNAudioUnit& root) = 0;
    // The bus-mixer inputs' average power after fader, then the master's two channels.
    virtual std::vector<KRMeterLevel> meterLevels(VNAudioUnit& root) = 0;
    // Each bus's and track's inputs on the mixer of its output, in mixer and input
    // order, for the screens' meters (KRMeterTaps). None by default.
    virtual std::vector<KRMeterTap> meterTaps(VNAudioUnit& root)
    {
        (void)root;
        return {};
    }
    // The transport position of the graph's clock; none for a graph without one (live
    // monitoring).
    virtual std::optional<double> trackPosition(VNAudioUnit& root) = 0;
    // The segments the graph's recorder of the track holds so far; none when no
    // recorder of the graph belongs to the track.
    virtual std::optional<std::vector<std::shared_ptr<KRTrackSegment>>>
    liveRecordingSegments(const KRSoundTrack& track, VNAudioUnit& root) = 0;
    // What every recorder of the graph holds (after the output unit stopped).
    virtual std::vector<KRRecordedTake> recordedTakes(VNAudioUnit& root) = 0;
};
