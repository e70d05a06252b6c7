#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The root of the playback-and-recording and offline graphs. It drives the graph's
// transport clock: a seek is applied at the start of a cycle, for every position holder
// of the graph at once (the recorders told here).
//
// The gain rule (automation or volume, times the fade of the segment playing) is worked
// out frame by frame by the KRTrackGain of each track's and bus's output and of each
// send, which the mixers' routes read; this unit applies nothing to the mixers. In real
// time automation writes what it set into the parameter objects themselves (volume,
// pans, send levels; KRParameter) after each cycle, so the model holds what is heard and
// a fader goes on from there when automation is switched off; a 60 Hz main-loop drain
// (running while the unit is started on the main thread) announces the tracks and buses
// so moved with "SoundTrack.parameters.didChange". Offline nothing is written.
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
class NotificationCenter;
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
    // Where `start` puts the clock (real time), and who announces that automation moved
    // a track's or bus's parameters. None: start keeps the position, and announcements
    // are posted on the notification centre (the centre of the model the graph plays
    // for, which outlives the unit), when there is one.
    void setStartPosition(std::function<double()> position) { m_startPosition = std::move(position); }
    void setParametersChanged(std::function<void(const std::shared_ptr<KRSoundBus>&)> announce)
    {
        m_parametersChanged = std::move(announce);
    }
    void setNotificationCenter(NotificationCenter* center) { m_center = center; }

    // Any thread.
    double currentPosition() const { return m_clock->currentPosition(); }
    void setCurrentPosition(double seconds) { m_clock->seek(seconds); }

    bool initialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Main thread: announces each track and bus whose parameters automation moved since
    // the last call. The drain calls it; tests may too.
    void announceAutomatedValues();

private:
    // Render thread: per gain, what automation last wrote into its volume and pans. A
    // value is written when automation moves it, so a fader moved meanwhile keeps its
    // place until automation moves on.
    struct Written {
        float values[3] = { 0, 0, 0 };
        bool any[3] = { false, false, false };
    };
    // Render thread: writes what automation set in the cycle just rendered into the gain's
    // parameters; answers whether its automation applied.
    bool writeAutomation(KRTrackGain& gain, Written& written, uint64_t frames) noexcept;

    bool m_realtime = false;
    std::function<double()> m_startPosition;
    NotificationCenter* m_center = nullptr;
    std::function<void(const std::shared_ptr<KRSoundBus>&)> m_parametersChanged;
    std::shared_ptr<const KRGraphPlan> m_plan;
    std::shared_ptr<KRTransportClock> m_clock;
    std::vector<KRTrackGain*> m_tracks; // the plan's gains, taken at initialize
    std::vector<Written> m_written; // per entry of m_tracks
    // Render thread. Per entry of m_tracks, whether its gain applied automation when last
    // worked out; a gain without is not looked at again until a snapshot is published
    // somewhere (SnapshotPublisherBase::changes moves on from m_changesSeen).
    std::vector<uint8_t> m_automating;
    uint64_t m_changesSeen = 0;
    std::vector<KRRecordingAudioUnit*> m_recorders; // moved with the clock's seeks
    uint64_t m_seenGeneration = 0;
    std::shared_ptr<Timer> m_announceTimer;
};
