/*
 * Plays a music track by sending its segments' notes to the unit's client as MIDI messages, each
 * timed by frame. Once per cycle, render takes a snapshot of the track's segments, either the live
 * one or the one held since keepSegmentsAsTheyAre. forEachOwner then hands it frame ranges, each
 * owned by a single segment; render finds the notes that start in each range by binary search and
 * sends their note-ons with offsets counted from the cycle's first frame. Sounding notes are
 * stored in the fixed array m_active along with their end frames. releaseEndingBefore sends their
 * note-offs as those frames arrive, and releaseAll lets every one go after a seek. m_nextFrame
 * keeps a note from starting twice across cycles.
 */
#include "KRMusicTrackAudioUnit.h"

#include <optional>

#include "KRSoundTrack.h"

#include <cmath>

KRMusicTrackAudioUnit::KRMusicTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRTrackAudioUnit(std::move(track))
{
}

KRTimeSignature KRMusicTrackAudioUnit::timeSignature() const
{
    return { m_beats.load(std::memory_order_relaxed), m_beatDuration.load(std::memory_order_relaxed) };
}

void KRMusicTrackAudioUnit::setTimeSignature(KRTimeSignature signature)
{
    m_beats.store(signature.beats, std::memory_order_relaxed);
    m_beatDuration.store(signature.duration, std::memory_order_relaxed);
}

void KRMusicTrackAudioUnit::sendMIDI(uint8_t status, uint8_t note, uint8_t velocity, uint32_t offset) noexcept
{
    VNMIDIEvent event { { status, note, velocity }, offset };
    // With no client, the message is dropped, but the note is still tracked in m_active.
    if (client())
        messageClients(KRAudioUnitMessageMIDI, &event);
}

void KRMusicTrackAudioUnit::releaseAll() noexcept
{
    // Every note-off goes at offset 0, the first frame of the cycle.
    for (size_t i = 0; i < m_activeCount; ++i)
        sendMIDI(0x80, m_active[i].note, 0, 0);
    m_activeCount = 0;
}

void KRMusicTrackAudioUnit::releaseEndingBefore(uint64_t limit, uint64_t cycleFrame) noexcept
{
    size_t kept = 0;
    // Kept notes are compacted toward the front in their order. Offsets are clamped at 0: with
    // cycleFrame 1000, an end frame of 1200 gives offset 200 and one of 900 gives 0.
    for (size_t i = 0; i < m_activeCount; ++i) {
        const ActiveNote& active = m_active[i];
        if (active.endFrame < limit)
            sendMIDI(0x80, active.note, 0, uint32_t(active.endFrame > cycleFrame ? active.endFrame - cycleFrame : 0));
        else
            m_active[kept++] = active;
    }
    m_activeCount = kept;
}

void KRMusicTrackAudioUnit::activate(uint64_t endFrame, uint8_t note, uint32_t offset) noexcept
{
    // m_active stays in start order, so index 0 is the oldest note. It is released at the new
    // note's offset, and the rest shift down by one.
    if (m_activeCount == kMaxActiveNotes) { // full: the oldest note gives way
        sendMIDI(0x80, m_active[0].note, 0, offset);
        for (size_t i = 1; i < m_activeCount; ++i)
            m_active[i - 1] = m_active[i];
        --m_activeCount;
    }
    m_active[m_activeCount++] = { endFrame, note };
}

void KRMusicTrackAudioUnit::keepSegmentsAsTheyAre()
{
    m_keepsSegments = true;
    // The snapshot is taken now and then kept by render until stop releases it.
    m_keptSegments.refresh(track()->segmentsPublisher());
}

void KRMusicTrackAudioUnit::stop()
{
    KRTrackAudioUnit::stop();
    // The kept snapshot is released after the base class stops, so edits made while stopped are
    // not held.
    m_keptSegments.release();
}

VNStatus KRMusicTrackAudioUnit::render(
    AudioBufferList*, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    const bool sought = beginCycle();
    const uint64_t O = m_clock->cycleFrame();
    if (sought) {
        // After a seek, every sounding note is released and m_nextFrame goes back to the cycle's
        // first frame. Otherwise a seek backwards would leave m_nextFrame ahead of O and skip
        // notes.
        releaseAll();
        m_nextFrame = O;
    }
    const double rate = sampleRate();

    // Each note belongs to the segment that owns its start frame (the first unmuted one
    // holding it, as for audio): two segments meeting inside a cycle both sound, and a
    // note past its segment's end is not played. The messages go in the order of their
    // frames, a note's end before another note's start at the same frame.
    std::optional<SnapshotPublisher<KRTrackSnapshot>::ReadScope> scope;
    const KRTrackSnapshot* snapshot = nullptr;
    if (m_keepsSegments) {
        // Started again after a stop: the segments as they are now are kept from here on.
        m_keptSegments.refresh(track()->segmentsPublisher(), true);
        snapshot = m_keptSegments.get();
    } else {
        // The read scope keeps the live snapshot readable until render returns.
        scope.emplace(track()->segmentsSnapshot());
        snapshot = scope->get();
    }
    const double tempo = m_tempo.load(std::memory_order_relaxed);
    if (snapshot && std::isfinite(tempo) && tempo > 0) {
        // F is the number of whole frames per beat. For example, 44100 Hz at 120 bpm gives
        // floor(2646000 / 120) = 22050.
        const double beatFrames = std::floor(std::floor(rate * 60.0) / tempo);
        const uint64_t F = beatFrames > 0 ? uint64_t(beatFrames) : 0;
        const unsigned q = m_quantization.load(std::memory_order_relaxed);
        const int32_t beatDuration = m_beatDuration.load(std::memory_order_relaxed);
        // Q is the grid step in frames. For example, with beatDuration 4, F 22050 and q 16, Q =
        // 88200 / 16 = 5512 (integer division). Q is 0 when q is 0 or beatDuration is not
        // positive.
        const uint64_t Q = q && beatDuration > 0 ? uint64_t(beatDuration) * F / q : 0;
        // Notes whose start frames were handled in earlier cycles are skipped.
        const uint64_t low = std::max(O, m_nextFrame);
        forEachOwner(
            *snapshot, rate, int64_t(low), int64_t(O + frames), [&](const Span& owner, int64_t from, int64_t to) {
                if (!owner.segment || !owner.segment->notes)
                    return;
                const auto notes = owner.segment->notes->read();
                if (!notes)
                    return;
                // A negative owner start is clamped to frame 0.
                const uint64_t section = owner.start > 0 ? uint64_t(owner.start) : 0;
                auto startOf = [&](const VNNoteInfo& note) {
                    const uint64_t beat = note.beat > 0 ? uint64_t(note.beat) : 0;
                    const uint64_t tick = note.tick > 0 ? uint64_t(note.tick) : 0;
                    uint64_t M = section + beat * F + tick * F / kVNTicksPerBeat;
                    if (Q) {
                        const uint64_t R = M / Q * Q;
                        // With Q 5512, M 8000 has R 5512 and a remainder of 2488 < 2756, so it
                        // snaps to 5512. M 8300 has a remainder of 2788, so it snaps to 11024.
                        M = M - R < Q / 2 ? R : R + Q;
                    }
                    return M;
                };
                const VNNoteSnapshot& list = *notes;
                // Starts grow with the notes' order: the first one at or after `from`.
                size_t first = 0, last = list.size();
                while (first < last) {
                    const size_t middle = first + (last - first) / 2;
                    // This is a lower-bound search, and it relies on startOf never decreasing
                    // along the list.
                    if (startOf(list[middle]) < uint64_t(from))
                        first = middle + 1;
                    else
                        last = middle;
                }
                for (size_t index = first; index < list.size(); ++index) {
                    const VNNoteInfo& note = list[index];
                    const uint64_t M = startOf(note);
                    // Notes at or after `to` belong to a later range or cycle.
                    if (M >= uint64_t(to))
                        break;
                    // Notes ending at or before M are released first, so a note-off at M always
                    // precedes the note-on at M. M ≥ from ≥ O, so M − O cannot underflow.
                    releaseEndingBefore(M + 1, O);
                    sendMIDI(0x90, note.note, note.velocity, uint32_t(M - O));
                    const uint64_t duration = note.duration > 0 ? uint64_t(note.duration) : 0;
                    // A note with duration 0 ends at its own start and is released at the next
                    // release call.
                    activate(M + duration * F / kVNTicksPerBeat, note.note, uint32_t(M - O));
                }
            });
    }
    // Notes ending inside this cycle are released even when no snapshot or no valid tempo sent
    // anything.
    releaseEndingBefore(O + frames, O);
    m_nextFrame = O + frames;
    endCycle(frames);
    return 0;
}
