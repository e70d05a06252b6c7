#pragma once

// The root of the playback-and-recording and offline graphs. Before pulling the
// master mixer for a cycle it evaluates, at the cycle's start, every track's
// automation and the fade of the segment under the position, and writes the results
// straight into the mixer inputs of the graph's route table.
//
// One gain rule in both modes: a track's output route gets
//     (volume automation enabled ? automation value : stored volume) x fade dimmer;
// pans take 2 v - 1 when their automation is enabled; send-level automation is
// recorded but applies nothing. A parameter without marks is left alone.
//
// In real time the unit never writes the tracks: it publishes the automated values
// through atomics, and a 60 Hz main-loop timer (running while the unit is started on
// the main thread) copies them into the tracks and posts
// "SoundTrack.parameters.didChange". Offline nothing is published.
//
// It drives the graph's transport clock: a seek is applied at the start of a cycle,
// for every position holder of the graph at once.
//
// Threads: configuration and the life cycle on the control thread; render on the
// render thread (the renderer's thread offline), without allocation or lock.

#include "KRGraphPlan.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <memory>
#include <vector>

class KRAudioGraphFactory;
class KRModel;
class KRRecordingAudioUnit;
class KRSoundTrack;
class Timer;

class KRAutomationAudioUnit : public VNAudioUnit {
public:
    KRAutomationAudioUnit();
    ~KRAutomationAudioUnit() override;

    // Control thread, before initialize.
    const std::vector<std::shared_ptr<KRSoundTrack>>& buses() const { return m_buses; }
    void setBuses(std::vector<std::shared_ptr<KRSoundTrack>> buses);
    bool realtime() const { return m_realtime; }
    void setRealtime(bool realtime) { m_realtime = realtime; }
    // The graph's table and clock; the unit drives the clock.
    void setPlan(std::shared_ptr<const KRGraphPlan> plan);
    const std::shared_ptr<const KRGraphPlan>& plan() const { return m_plan; }
    // The model whose position `start` takes (real time) and whose poster announces
    // the automated values. None: start keeps the position, values go to the default center.
    void setModel(KRModel* model) { m_model = model; }

    // Any thread.
    double currentPosition() const { return m_clock->currentPosition(); }
    void setCurrentPosition(double seconds) { m_clock->seek(seconds); }

    bool initialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Main thread: copies the values automation applied since the last call into the
    // tracks and announces them. The timer calls it; tests may too.
    void publishAutomationValues();

private:
    struct Shown {
        std::atomic<float> value { 0.0f };
        std::atomic<bool> changed { false };
        float last = 0; // render thread: the value last published
        bool any = false;
    };
    struct TrackAutomation {
        std::shared_ptr<KRSoundTrack> track;
        std::vector<const KRGraphRoute*> routes; // the output route's inputs
        Shown volume;
        Shown leftPan;
        Shown rightPan;
    };
    void applyAutomation(TrackAutomation& entry, double position) noexcept;
    void publish(Shown& shown, float value) noexcept;

    std::vector<std::shared_ptr<KRSoundTrack>> m_buses;
    bool m_realtime = false;
    KRModel* m_model = nullptr;
    std::shared_ptr<const KRGraphPlan> m_plan;
    std::shared_ptr<KRTransportClock> m_clock;
    std::vector<std::unique_ptr<TrackAutomation>> m_tracks; // made at initialize
    std::vector<KRRecordingAudioUnit*> m_recorders; // moved with the clock's seeks
    uint64_t m_seenGeneration = 0;
    std::shared_ptr<Timer> m_publishTimer;
};

// The fade dimmer of a track at a position: from the first segment, muted or not,
// with start <= position < end; 1 outside every segment. Any thread, no allocation.
float KRTrackFadeDimmer(const KRSoundTrack& track, double position) noexcept;
