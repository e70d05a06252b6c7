#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Clicks the session's beats while the transport runs and tells the main thread about
// every beat. The factory adds one to every real-time graph as the master's last
// input. Beat k sits at k x 60 / tempo seconds; a cycle [p, p + n / rate) holds the
// beats at or after p and before its end. In a cycle holding a beat the clicks (when
// switched on) start at the beat's frame: note 1 (the accent) on the first beat of a
// bar, note 0 on the others, at velocity 127, through a sampler of its own playing the
// bundled kit from the KRMetronomeKit it is handed (its transport's, which stays open
// for the metronomes of the graphs that follow and is opened ahead of them by
// `prepareAhead`; one handed none opens a kit of its own); a cycle without a beat frees
// both notes.
//
// Every beat is announced, clicks on or off: the render thread queues its number, and
// the main loop posts "KRMetronomeAudioUnit.didTick" (KRModelNotifications.h) on the
// graph's notification centre (none: the beats go unannounced) for each queued beat, in order,
// however many came between two of its passes (a 60 Hz timer while the unit runs on
// the main thread, and once more at stop). User info: "Measure" and "Beat" (32-bit
// integers: the beat over and modulo the time signature's beats; 0 and the beat when
// that is 0) and "Beats" (double: the beat number).
//
// A kit that cannot be opened leaves the unit silent (logged); the beats still come.
//
// Threads: the life cycle on the control thread; tempo, time signature, switch and
// position from any thread; render on the render thread, without allocation or lock.

#include "KRModelNotifications.h"
#include "KRSoundSession.h"
#include "KRTransportClock.h"
#include "SpscQueue.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <memory>

class KRMetronomeKit;
class NotificationCenter;
class Timer;
class VNDemuxAudioUnit;
class VNSamplerAudioUnit;

class KRMetronomeAudioUnit : public VNAudioUnit {
public:
    KRMetronomeAudioUnit();
    ~KRMetronomeAudioUnit() override;

    // Control thread: starts opening `kit` for the metronomes of graphs of `graphFormat`
    // (the master's) on a thread of its own, unless it is open in it. A metronome
    // initialized meanwhile waits for it.
    static void prepareAhead(KRMetronomeKit& kit, const StreamDescription& graphFormat);
    // Control thread, before initialize: the kit its sampler plays.
    void setKit(std::shared_ptr<KRMetronomeKit> kit) { m_kit = std::move(kit); }
    // Control thread, before initialize: where the beats are announced (the centre of the
    // model the graph plays for, which outlives the unit); null for nowhere.
    void setNotificationCenter(NotificationCenter* center) { m_center = center; }

    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    double currentPosition() const { return m_clock->currentPosition(); }
    void setCurrentPosition(double seconds) { m_clock->seek(seconds); }
    double tempo() const { return m_tempo.load(std::memory_order_relaxed); }
    void setTempo(double tempo) { m_tempo.store(tempo, std::memory_order_relaxed); }
    KRTimeSignature timeSignature() const;
    void setTimeSignature(KRTimeSignature signature);
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }
    unsigned currentMeasure() const { return 0; }
    unsigned currentBeat() const { return 0; }

    // Control thread, while nothing renders: the graph's clock, driven by another unit.
    void setClock(std::shared_ptr<KRTransportClock> clock);

    // Main thread: posts the beats queued so far, in order.
    void postPendingTicks();
    const std::shared_ptr<VNSamplerAudioUnit>& sampler() const { return m_sampler; }

private:
    std::shared_ptr<KRMetronomeKit> m_kit;
    NotificationCenter* m_center = nullptr;
    std::shared_ptr<VNSamplerAudioUnit> m_sampler;
    std::shared_ptr<VNDemuxAudioUnit> m_channelSplitter;
    std::shared_ptr<KRTransportClock> m_clock;
    bool m_drivesClock = true;
    bool m_silent = false; // the kit could not be opened
    std::atomic<double> m_tempo { 0.0 };
    std::atomic<int32_t> m_beats { 0 };
    std::atomic<int32_t> m_beatDuration { 0 };
    std::atomic<bool> m_enabled { false };
    SpscQueue<int64_t> m_ticks { 1024 };
    std::atomic<uint64_t> m_droppedTicks { 0 };
    std::shared_ptr<Timer> m_tickTimer;
    // Render thread.
    uint64_t m_seenGeneration = UINT64_MAX;
    int64_t m_nextBeat = 0; // beats before it were ticked since the last seek
    bool m_ringing = true; // a click may still sound: the sampler is pulled
};
