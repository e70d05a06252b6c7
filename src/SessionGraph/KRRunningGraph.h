#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// One session graph, built from a description and held for as long as it plays: the
// graph the factory builds (live monitoring, playback and recording, or offline), what
// acts on it (parameters, solo and mute, levels, pans, the clock, the meters) and what
// its recorders hold. The transport holds one for the graph behind its output unit, the
// offline renderer one for each render. Every unit of a graph is its own, effects,
// instruments and inputs included (made of the registries' entries for it): an export
// renders beside the playing graph, and tearing one down touches nothing of the other.
// An offline graph renders the session as it was when it was built: what is recorded
// or edited meanwhile (its tracks' segments, automation, levels and pans) is the next
// render's.
//
// The real-time kinds end in the master meter, which passes the graph's output on
// unchanged and meters its two channels; `output()` is the unit to pull or attach. A
// playback graph that records nothing plays through a varispeed and a pitch unit
// above the factory's root, for the playback rate and pitch; untouched they change
// nothing, and no other graph holds them.
//
// Threads: built and changed on the control thread (the main thread; the renderer's
// thread offline); the setters only store what the render thread reads.

#include "KRGraphDescription.h"
#include "KRModelTransport.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct KRGraphPlan;
class KRMasterVolumeMeterAudioUnit;
class KRMusicSegment;
class KRMutableAudioSegment;
class KRSoundBus;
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

class KRRunningGraph {
public:
    enum class Kind { LiveMonitoring, PlaybackAndRecording, Offline };

    // Null when the description makes no graph.
    static std::shared_ptr<KRRunningGraph> build(const KRGraphDescription& description, Kind kind);
    virtual ~KRRunningGraph();
    KRRunningGraph(const KRRunningGraph&) = delete;
    KRRunningGraph& operator=(const KRRunningGraph&) = delete;

    // The unit to pull (offline) or to put behind the output unit.
    const std::shared_ptr<VNAudioUnit>& output() const { return m_output; }

    // Setters ------------------------------------------------------------------------
    // Tempo, metre, grid, solo and mute as the description holds them. Levels and pans
    // need no setter: the graph reads the tracks' and buses' parameter objects (an
    // offline graph its frozen copies of them).
    virtual void applyParameters(const KRGraphDescription& description);
    virtual void applyBusSoloMute(const KRGraphDescription& description);
    virtual void setRecordingEnabled(bool enabled);
    // `framesAfter`: where a render from `seconds` stands after that many frames (see
    // KRTransportClock::seek).
    virtual void setCurrentPosition(double seconds, uint64_t framesAfter = 0);
    // The players read ahead of `seconds`, where a jump or a start is about to take the
    // graph, beside what they play now (see KRSegmentReadCache::readAheadOf).
    virtual void readAheadOf(double seconds);
    // Waits until every player of a device's real-time thread holds what the last
    // position announced (readAheadOf, setCurrentPosition, a start) needs first, for `limit`
    // seconds at most: that thread plays what they do not hold as silence. False when the
    // limit passed.
    virtual bool waitForReadAhead(double limit) const;
    virtual void setMasterVolume(float volume);
    virtual void setMetronomeEnabled(bool enabled);
    virtual void setTempo(float tempo);
    // Speed (0.25..4, pitch and tempo together) and pitch (cents at constant speed) of
    // what a playback graph plays; other graphs change nothing.
    virtual void setPlaybackRate(double rate);
    virtual void setPlaybackCents(float cents);
    // Switches the meters of every bus mixer and of the master meter.
    virtual void setMeteringEnabled(bool enabled);

    // Readers ------------------------------------------------------------------------
    // The bus-mixer inputs' average power after fader, then the master's two channels.
    virtual std::vector<KRMeterLevel> meterLevels() const;
    // Each bus's and track's inputs on the mixer of its output, in mixer and input
    // order, for the screens' meters (KRMeterTaps).
    virtual std::vector<KRMeterTap> meterTaps() const;
    // The graph's clock; none for a graph without one (live monitoring).
    virtual std::optional<double> position() const;
    // The segments the graph's recorder of the track holds so far; none when no
    // recorder of the graph belongs to the track.
    virtual std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> liveRecordingSegments(
        const KRSoundTrack& track) const;
    // What every recorder of the graph holds (read after the graph stopped).
    virtual std::vector<KRRecordedTake> recordedTakes() const;
    // The unit the graph made of the registries' entry `name` (an effect, instrument or
    // input); null when it holds none.
    virtual std::shared_ptr<VNAudioUnit> unitNamed(std::string_view name) const;
    // The units made of the registries' entries that cannot read what they were given
    // (VNAudioUnit::unplayableContent), by entry name, with what that is; in build order.
    virtual std::vector<std::pair<std::string, std::string>> unplayableContent() const;
    // The longest cycle the graph renders the same samples in as in cycles of any
    // shorter length: kVNMaximumFramesPerSlice for a graph of audio tracks and buses
    // alone, whose gains and mixes are worked out frame by frame; 0 (none known) where a
    // sampler ends its notes at a cycle's end or an effect may work in blocks of its own.
    virtual uint64_t longestEquivalentCycle() const;

protected:
    // A graph that is `output` alone (stand-ins in tests).
    explicit KRRunningGraph(std::shared_ptr<VNAudioUnit> output);

private:
    struct Built;
    explicit KRRunningGraph(std::unique_ptr<Built> built);
    const KRGraphPlan* plan() const;

    std::unique_ptr<Built> m_built; // null for a stand-in
    std::shared_ptr<VNAudioUnit> m_output;
};
