#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The recorder of an armed mono or stereo track: it passes its input (the track's input
// unit) through to its client, so the track is heard while it records, and appends
// every cycle to growable segments of 300 s (KRMutableAudioSegment).
//
// Segments: a new one begins at start when recording is enabled, on every arming while
// running, on every seek while recording (a seek while the last segment is still empty
// moves that one instead), and on a roll: the first cycle after 299.75 s of audio, or
// earlier when the cycle would not fit in what is left, begins the next segment exactly
// where the last one ends, so a long take is a run of contiguous segments and no frame
// is lost at a roll.
//
// No file work on the render thread: every segment is created (blocks reserved with
// posix_fallocate, so a full disk fails there), mapped and its first pages faulted in
// by a control thread before the render thread needs it: the control thread prepares
// one ahead of each command that begins a segment, and a helper thread prepares the
// next one long before a roll and faults in pages ahead of the write position. The
// render thread only publishes a prepared slot. Should the helper ever fall so far
// behind that nothing is prepared at a roll, the segment goes on filling while it has
// room; cycles that find no room are lost, counted, and logged on stop.

#include "KRRecordingAudioUnit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class KRMutableAudioSegment;
class KRTakePlace;

class KRSoundRecordingAudioUnit final : public KRRecordingAudioUnit {
public:
    // The capacity of each segment, and the length at which the next one begins.
    static constexpr double kSegmentCapacity = 300.0;
    static constexpr double kRollDuration = 299.75;
    // How many segments one run can begin (rolls, seeks and armings together).
    static constexpr uint32_t kMaxSegments = 4096;

    // The output format is the track's; the factory may set the input unit's instead.
    explicit KRSoundRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track);
    ~KRSoundRecordingAudioUnit() override;
    // Control thread, before initialize: where its segments are journaled (none: not).
    void setTakePlace(std::shared_ptr<const KRTakePlace> place) { m_takePlace = std::move(place); }

    // Empties the list of segments (their files go with them), then the base.
    bool initialize() override;
    // Drops the prepared segments that were never begun.
    void uninitialize() override;
    // Base start; then, when recording is enabled, begins a segment at the position.
    bool start() override;
    void stop() override;
    // Pulls the input into the buffers and records them when enabled.
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Control thread: the segments begun so far, each with its location on the timeline.
    // Their durations grow while the render thread appends.
    std::vector<std::shared_ptr<KRMutableAudioSegment>> recordedAudioSegments();
    std::vector<std::shared_ptr<KRTrackSegment>> recordedSegments() override;

    // Control thread. Whether the helper thread still works on this recorder's segments:
    // from start to stop, never while its segments are handed on.
    bool servedByPreparer() const;
    // Any thread. Whether a prepared segment waits for the next roll or command.
    bool isNextSegmentReady() const;
    // Any thread. Recording, the segment being written is past the point where the
    // helper prepares the next one, and that one is not ready yet. A free-running
    // device in tests waits on this, as the wall clock makes a real device wait.
    bool awaitsNextSegment() const;
    // Any thread. Cycles whose audio could not be recorded since initialize.
    uint64_t lostCycles() const { return m_lostCycles.load(std::memory_order_relaxed); }

    // Seconds of audio before the end of a segment at which the helper prepares the next.
    static constexpr double kPrepareLead = 100.0;

private:
    struct Slot;
    friend class KRRecordingSegmentPreparer;

    void applyEnable(bool enabled) noexcept override;
    void applySeek(double seconds) noexcept override;
    void prepareForCommand(const Command& command) override;

    // Render thread (control thread while stopped): publishes the next prepared slot at
    // location. False when none is prepared.
    bool beginSegment(double location) noexcept;
    // Control threads: keeps `count` prepared segments beyond those begun.
    void prepareSegments(uint32_t count);
    // Helper thread: what it does for this recorder on each round.
    void prepareAhead();
    void releaseSegments();
    uint32_t bytesPerFrame() const;

    std::unique_ptr<Slot[]> m_slots;
    // Slots published by the render thread, and slots filled by the control threads.
    std::atomic<uint32_t> m_begun { 0 };
    std::atomic<uint32_t> m_prepared { 0 };
    // Serialises the control threads that fill slots; the render thread never takes it.
    std::mutex m_prepareMutex;
    uint32_t m_faultedSegment = UINT32_MAX;
    uint64_t m_faultedUpTo = 0;

    // Render-thread state (control thread while stopped).
    KRMutableAudioSegment* m_current = nullptr;
    std::atomic<bool> m_recording { false };
    std::vector<uint8_t> m_silence;
    std::atomic<uint64_t> m_lostCycles { 0 };
    bool m_registeredWithPreparer = false;
    std::shared_ptr<const KRTakePlace> m_takePlace;
};
