#pragma once

// The root of the playback-and-recording and offline graphs. It drives the graph's
// transport clock: a seek is applied at the start of a cycle, for every position holder
// of the graph at once (the recorders told here).
//
// The gain rule (automation or volume, times the fade of the segment playing) is worked
// out frame by frame by the KRTrackGain of each track's and bus's output and of each
// send, which the mixers' routes read; this unit applies nothing to the mixers. In real
// time it shows what automation set: after each cycle it publishes the automated values
// through atomics, and a 60 Hz main-loop timer (running while the unit is started on the
// main thread) copies them into the tracks and buses (volume, pans, send levels) and
// posts "SoundTrack.parameters.didChange". The values so copied never flow back into the
// graph. Offline nothing is published.
//
// Threads: configuration and the life cycle on the control thread; render on the
// render thread (the renderer's thread offline), without allocation or lock.

#include "KRGraphPlan.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class KRAudioGraphFactory;
class KRRecordingAudioUnit;
class KRSoundBus;
class KRTrackGain;
class Timer;

class KRAutomationAudioUnit : public VNAudioUnit {
public:
    KRAutomationAudioUnit();
    ~KRAutomationAudioUnit() override;

    // Control thread, before initialize.
    bool realtime() const { return m_realtime; }
    void setRealtime(bool realtime) { m_realtime = realtime; }
    // The graph's table and clock; the unit drives the clock.
    void setPlan(std::shared_ptr<const KRGraphPlan> plan);
    const std::shared_ptr<const KRGraphPlan>& plan() const { return m_plan; }
    // Where `start` puts the clock (real time), and who announces the automated
    // values copied into a track or bus. None: start keeps the position, values go to
    // the default center.
    void setStartPosition(std::function<double()> position) { m_startPosition = std::move(position); }
    void setParametersChanged(std::function<void(const std::shared_ptr<KRSoundBus>&)> announce)
    {
        m_parametersChanged = std::move(announce);
    }

    // Any thread.
    double currentPosition() const { return m_clock->currentPosition(); }
    void setCurrentPosition(double seconds) { m_clock->seek(seconds); }

    bool initialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Main thread: copies the values automation applied since the last call into the
    // tracks and buses and announces them. The timer calls it; tests may too.
    void publishAutomationValues();

private:
    struct Shown {
        std::atomic<float> value { 0.0f };
        std::atomic<bool> changed { false };
        float last = 0; // render thread: the value last published
        bool any = false;
    };
    // One gain of the plan: an output's volume and pans, or a send's level (`volume`).
    struct TrackAutomation {
        KRTrackGain* gain = nullptr;
        Shown volume;
        Shown leftPan;
        Shown rightPan;
    };
    // Answers whether the track's automation applied in this cycle.
    bool publishAutomation(TrackAutomation& entry, uint64_t frames) noexcept;
    void publish(Shown& shown, float value) noexcept;

    bool m_realtime = false;
    std::function<double()> m_startPosition;
    std::function<void(const std::shared_ptr<KRSoundBus>&)> m_parametersChanged;
    std::shared_ptr<const KRGraphPlan> m_plan;
    std::shared_ptr<KRTransportClock> m_clock;
    std::vector<std::unique_ptr<TrackAutomation>> m_tracks; // made at initialize
    // Render thread. Per entry of m_tracks, whether its gain applied automation when last
    // worked out; a gain without is not looked at again until a snapshot is published
    // somewhere (SnapshotPublisherBase::changes moves on from m_changesSeen).
    std::vector<uint8_t> m_automating;
    uint64_t m_changesSeen = 0;
    std::vector<KRRecordingAudioUnit*> m_recorders; // moved with the clock's seeks
    uint64_t m_seenGeneration = 0;
    std::shared_ptr<Timer> m_publishTimer;
};
