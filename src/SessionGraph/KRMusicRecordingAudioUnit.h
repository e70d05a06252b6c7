#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The recorder of a recordable music track: it passes its provider (the instrument, or
// the music track unit when there is none) through and records the MIDI note messages
// that reach it into music segments (KRMusicSegment), consuming them.
//
// Segments: one begins at start when recording is enabled, on every enabling and on
// every seek while recording; the last one is closed (its end moved to the position) on
// every cycle, on disabling, on a seek and on stop.
//
// The render thread keeps the timing (position, start of the segment, tempo) and turns
// each message into a note record at once, as the position stands then; the records
// and the segment boundaries travel to the control thread through one queue, in order,
// and the control thread builds the segments and their notes from them (drained by a
// 60 Hz main-loop timer while running, and whenever the segments are asked for). The
// note containers are thus only ever changed on the main thread.

#include "KRRecordingAudioUnit.h"
#include "SpscQueue.h"

#include <atomic>
#include <memory>
#include <vector>

class KRMusicSegment;
class Timer;

// What the render thread recorded, in order, for the control thread to build.
enum class KRMusicRecorderEventKind : uint8_t { Begin, Close, NoteOn, NoteOff };
struct KRMusicRecorderEvent {
    KRMusicRecorderEventKind kind = KRMusicRecorderEventKind::Begin;
    double time = 0; // Begin: the segment's location; Close: its end
    int32_t beat = 0;
    int32_t tick = 0;
    uint8_t note = 0;
    uint8_t velocity = 0;
};

class KRMusicRecordingAudioUnit final : public KRRecordingAudioUnit {
public:
    explicit KRMusicRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track);
    ~KRMusicRecordingAudioUnit() override;

    // Beats per minute the recorded positions are measured in; 120 at creation. Any thread.
    double tempo() const { return m_tempo.load(std::memory_order_relaxed); }
    void setTempo(double tempo) { m_tempo.store(tempo, std::memory_order_relaxed); }

    // Empties the list, then the base.
    bool initialize() override;
    // Base start; empties the list and, when recording is enabled, begins a segment.
    bool start() override;
    // When recording is enabled, closes the last segment and disables recording; base stop.
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // Records MIDI note messages (consumed); forwards every other message.
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override;

    // Control thread: the segments recorded since the last start, notes included.
    std::vector<std::shared_ptr<KRMusicSegment>> recordedMusicSegments();
    std::vector<std::shared_ptr<KRTrackSegment>> recordedSegments() override;

    // Control thread: builds what the render thread recorded since the last call.
    void drainRecordedEvents();

private:
    // Control thread, while nothing renders: no queued events, no segments.
    void forgetRecording();

    using EventKind = KRMusicRecorderEventKind;
    using Event = KRMusicRecorderEvent;

    void applyEnable(bool enabled) noexcept override;
    void applySeek(double seconds) noexcept override;
    void beginSegment(double location) noexcept;
    void closeSegment(double end) noexcept;
    void record(const Event& event) noexcept;
    void recordMessage(const uint8_t bytes[3]) noexcept;
    void apply(const Event& event);

    std::atomic<double> m_tempo { 120.0 };
    // Recording state of the render thread (the control thread while stopped).
    std::atomic<bool> m_recording { false };
    // Atomic because a note played on the main thread reads them too.
    std::atomic<bool> m_hasSegment { false };
    std::atomic<double> m_segmentLocation { 0 };
    SpscQueue<Event> m_events { 4096 };
    std::atomic<uint64_t> m_droppedEvents { 0 };

    // Control thread.
    std::vector<std::shared_ptr<KRMusicSegment>> m_recordedSegments;
    bool m_lastSegmentOpen = false;
    std::shared_ptr<Timer> m_drainTimer;
};
