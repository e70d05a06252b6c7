#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The recorders of a real-time session graph: what an armed track receives while the
// transport runs is captured into segments that the model saves as takes.
//
// Threads and hand-over, binding on both recorders:
// - Control thread (the main thread): construction, initialize, start, stop,
//   uninitialize, setRecordEnabled, setCurrentPosition, recordedSegments.
// - Render thread: render and the unit messages sent from it.
// - While the unit runs, the render thread owns the recording state (the switch, the
//   position, the segment being written). The control thread changes it only through
//   a queue of commands that the render thread applies at the start of its next cycle,
//   so a seek or an arming lands on a cycle boundary and is never half seen. While the
//   unit is stopped nothing renders, and the control thread applies commands itself.
// - What the render thread tells the control thread (the position, the segments it
//   began, recorded notes) travels through atomics and queues; it never allocates,
//   frees, locks or touches a file.
//
// A graph-wide transport clock may move the position on the render thread itself with
// applySeekOnRenderThread() at the start of a cycle, instead of setCurrentPosition().

#include "SpscQueue.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class KRSoundTrack;
class KRTrackSegment;

// A change the control thread asks of a running recorder.
enum class KRRecorderCommandKind : uint8_t { Enable, Disable, Seek };
struct KRRecorderCommand {
    KRRecorderCommandKind kind = KRRecorderCommandKind::Seek;
    double position = 0; // Seek: seconds
};

class KRRecordingAudioUnit : public VNAudioUnit {
public:
    ~KRRecordingAudioUnit() override;

    // The track this recorder records for; the save adds the takes to it.
    const std::shared_ptr<KRSoundTrack>& track() const { return m_track; }

    // Control thread. The switch as last set from the control thread.
    bool recordEnabled() const { return m_recordEnabled; }
    // Control thread. Applied at the start of the next cycle while running, at once
    // otherwise. What switching does to the segments is the subclass's.
    void setRecordEnabled(bool enabled);

    // Any thread: the timeline position (seconds) of the next frame to render.
    double currentPosition() const { return m_position.load(std::memory_order_acquire); }
    // Control thread. Applied at the start of the next cycle while running, at once otherwise.
    void setCurrentPosition(double seconds);
    // Render thread, at the start of a cycle, for a clock that moves every position
    // holder of a graph together. Same effect as setCurrentPosition.
    void applySeekOnRenderThread(double seconds) noexcept;
    // Control thread, before such a clock's seek: makes ready what the seek will need
    // (a sound recorder's next segment), as setCurrentPosition does for itself.
    void prepareForSeek() { prepareForCommand(Command { KRRecorderCommandKind::Seek, 0 }); }

    // Control thread. The segments recorded since the unit was initialised, in the
    // order they were begun: KRMutableAudioSegment for sound, KRMusicSegment for music.
    virtual std::vector<std::shared_ptr<KRTrackSegment>> recordedSegments() = 0;

    bool start() override;
    void stop() override;

protected:
    explicit KRRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track);

    using CommandKind = KRRecorderCommandKind;
    using Command = KRRecorderCommand;

    // Render thread (or the control thread while stopped): what a command does.
    virtual void applyEnable(bool enabled) noexcept = 0;
    virtual void applySeek(double seconds) noexcept = 0;
    // Control thread, before a command that may begin a segment is queued or applied.
    virtual void prepareForCommand(const Command&) { }

    // Render thread, at the start of every cycle.
    void applyPendingCommands() noexcept;
    // Render thread: moves the position by frames at rate.
    void advancePosition(uint64_t frames, double rate) noexcept;
    void storePosition(double seconds) noexcept { m_position.store(seconds, std::memory_order_release); }
    // Commands queued but not applied yet.
    uint32_t pendingCommands() const
    {
        return m_commandsQueued.load(std::memory_order_acquire) - m_commandsApplied.load(std::memory_order_acquire);
    }

    // The control thread's view of the switch (a recorder that stops clears it).
    bool m_recordEnabled = false;

private:
    void submit(const Command& command);
    void apply(const Command& command) noexcept;

    std::shared_ptr<KRSoundTrack> m_track;
    std::atomic<double> m_position { 0 };
    SpscQueue<Command> m_commands { 256 };
    std::atomic<uint32_t> m_commandsQueued { 0 };
    std::atomic<uint32_t> m_commandsApplied { 0 };
};
