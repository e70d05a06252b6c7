#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Sends the notes of a music track's segments to its client (the instrument) as MIDI
// messages, each at its own frame: a note whose start frame M lies in the cycle
// [O, O + n) is sent in that cycle with offset M - O, its note-off in the cycle holding
// its end frame, at that frame's offset. Within a cycle the messages go in the order of
// their frames, a note-off before a note-on at the same frame, so what the instrument
// plays does not depend on where the device's cycles begin. A note is played when its
// segment owns its start frame (the first unmuted segment holding that frame, as for
// audio), so segments that meet inside a cycle both sound and a note past its segment's
// end is not played. Timing is exact integer arithmetic on frames:
// F = floor(floor(rate x 60) / tempo) frames per beat, a note at beat b, tick t starts
// at (segment start frame) + b F + t F / 3840, optionally moved to the nearest point
// of the quantization grid (halfway rounds up). The unit renders no audio.
//
// A tempo that is not above 0 sends no notes; a grid that works out at 0 frames (no
// time signature yet, quantization finer than a frame) quantizes nothing. A seek releases
// every sounding note (on the render thread, at the start of the next cycle). At most kMaxActiveNotes notes sound at
// once; one more releases the oldest.
//
// Threads: see KRTrackAudioUnit; tempo, time signature and quantization are atomics
// set from any thread.

#include "KRSoundSession.h"
#include "KRTrackAudioUnit.h"

#include <atomic>

class KRMusicTrackAudioUnit : public KRTrackAudioUnit {
public:
    static constexpr size_t kMaxActiveNotes = 256;

    explicit KRMusicTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);

    double tempo() const { return m_tempo.load(std::memory_order_relaxed); }
    void setTempo(double tempo) { m_tempo.store(tempo, std::memory_order_relaxed); }
    KRTimeSignature timeSignature() const;
    void setTimeSignature(KRTimeSignature signature);
    unsigned quantization() const { return m_quantization.load(std::memory_order_relaxed); }
    void setQuantization(unsigned quantization) { m_quantization.store(quantization, std::memory_order_relaxed); }

    // Lets go of the segments it kept, so that edits made while stopped are freed.
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Render thread or, while nothing renders, the control thread: notes sounding now.
    size_t activeNoteCount() const { return m_activeCount; }
    // Control thread, before the graph starts: plays the track's segments as they are
    // now, whatever is published after (an offline render renders the session as it was
    // when it began).
    void keepSegmentsAsTheyAre();

private:
    struct ActiveNote {
        uint64_t endFrame;
        uint8_t note;
    };
    void sendMIDI(uint8_t status, uint8_t note, uint8_t velocity, uint32_t offset) noexcept;
    void releaseAll() noexcept;
    // Note-offs of the sounding notes ending before frame `limit`, keeping the others in
    // their order; offsets from `cycleFrame`.
    void releaseEndingBefore(uint64_t limit, uint64_t cycleFrame) noexcept;
    void activate(uint64_t endFrame, uint8_t note, uint32_t offset) noexcept;

    std::atomic<double> m_tempo { 120.0 };
    std::atomic<int32_t> m_beats { 0 };
    std::atomic<int32_t> m_beatDuration { 0 };
    std::atomic<unsigned> m_quantization { 0 };

    // Render thread.
    ActiveNote m_active[kMaxActiveNotes];
    size_t m_activeCount = 0;
    uint64_t m_nextFrame = 0; // notes starting before this frame were handled
    SnapshotPublisher<KRTrackSnapshot>::HeldRead m_keptSegments;
    bool m_keepsSegments = false;
};
