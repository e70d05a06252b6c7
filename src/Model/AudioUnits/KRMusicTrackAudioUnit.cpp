/*
 * Plays a music track's notes as MIDI messages to its clients, one render cycle at a time, on the
 * graph's transport clock. Each cycle sends the note-offs that fall due, then the fade gain of the
 * segment under the position, then note-ons from the segment's note list, converted from beats and
 * ticks to frames at the tempo and optionally quantized. Notes still sounding at the cycle's end
 * wait in a fixed array until their end frame. A seek releases them, and a seek or a start forgets
 * the segment, so the note scan begins again.
 */
#include "KRMusicTrackAudioUnit.h"

#include "KRSoundTrack.h"

#include <cmath>

KRMusicTrackAudioUnit::KRMusicTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRTrackAudioUnit(std::move(track))
{
}

KRTimeSignature KRMusicTrackAudioUnit::timeSignature() const
{
    // The two fields are loaded separately, so a read during setTimeSignature can pair a new value
    // with an old one.
    return { m_beats.load(std::memory_order_relaxed), m_beatDuration.load(std::memory_order_relaxed) };
}

void KRMusicTrackAudioUnit::setTimeSignature(KRTimeSignature signature)
{
    m_beats.store(signature.beats, std::memory_order_relaxed);
    m_beatDuration.store(signature.duration, std::memory_order_relaxed);
}

bool KRMusicTrackAudioUnit::start()
{
    if (!KRTrackAudioUnit::start())
        return false;
    m_hasSegment = false;
    return true;
}

void KRMusicTrackAudioUnit::sendMIDI(uint8_t status, uint8_t note, uint8_t velocity) noexcept
{
    uint8_t bytes[3] = { status, note, velocity };
    // Without a client the message is dropped.
    if (client())
        messageClients(KRAudioUnitMessageMIDI, bytes);
}

void KRMusicTrackAudioUnit::releaseAll() noexcept
{
    for (size_t i = 0; i < m_activeCount; ++i)
        sendMIDI(0x80, m_active[i].note, 0);
    m_activeCount = 0;
}

void KRMusicTrackAudioUnit::activate(uint64_t endFrame, uint8_t note) noexcept
{
    if (m_activeCount == kMaxActiveNotes) { // full: the oldest note gives way
        sendMIDI(0x80, m_active[0].note, 0);
        // Shifting left keeps the array oldest first, so index 0 is always the note to evict.
        for (size_t i = 1; i < m_activeCount; ++i)
            m_active[i - 1] = m_active[i];
        --m_activeCount;
    }
    m_active[m_activeCount++] = { endFrame, note };
}

VNStatus KRMusicTrackAudioUnit::render(AudioBufferList*, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    // True when a seek was applied since this unit's last cycle: held notes are released and the
    // scan restarts at the new frame O.
    const bool sought = beginCycle();
    const uint64_t O = m_clock->cycleFrame();
    if (sought) {
        releaseAll();
        m_hasSegment = false;
        m_nextFrame = O;
    }
    const double rate = sampleRate();
    const double position = m_clock->cyclePosition();

    // Due note-offs, keeping the others in their order.
    size_t kept = 0;
    for (size_t i = 0; i < m_activeCount; ++i) {
        // A note ends in this cycle when its end frame lies before the next cycle's first frame, O
        // + frames.
        if (m_active[i].endFrame < O + frames)
            sendMIDI(0x80, m_active[i].note, 0);
        else
            m_active[kept++] = m_active[i];
    }
    m_activeCount = kept;

    const auto snapshot = track()->segmentsSnapshot();
    const KRSegmentSnapshot* segment = snapshot ? segmentForCycle(*snapshot, position, frames, rate) : nullptr;
    if (segment) {
        float gain;
        if (fadeGain(*segment, position, gain) && client())
            messageClients(KRAudioUnitMessageGain, &gain);
    }
    const double tempo = m_tempo.load(std::memory_order_relaxed);
    if (segment && segment->notes && std::isfinite(tempo) && tempo > 0) {
        // Frames per beat, floored. At 44100 Hz and 120 beats per minute: 2646000 / 120 = 22050.
        const double beatFrames = std::floor(std::floor(rate * 60.0) / tempo);
        const uint64_t F = beatFrames > 0 ? uint64_t(beatFrames) : 0;
        // The segment is known by its note list and its location; a change of either restarts the
        // scan from the first note.
        if (!m_hasSegment || m_segmentNotes != segment->notes.get() || m_segmentLocation != segment->range.location) {
            m_hasSegment = true;
            m_segmentNotes = segment->notes.get();
            m_segmentLocation = segment->range.location;
            m_scannedSnapshot = nullptr;
        }
        const double start = KRWholeFrames(segment->range.location * rate);
        const uint64_t sectionOffset = start > 0 ? uint64_t(start) : 0;
        const unsigned q = m_quantization.load(std::memory_order_relaxed);
        const int32_t beatDuration = m_beatDuration.load(std::memory_order_relaxed);
        // The quantization step in frames; zero turns rounding off. With a beat duration of 4, F =
        // 22050 and q = 16, Q = 88200 / 16 = 5512.
        const uint64_t Q = q && beatDuration > 0 ? uint64_t(beatDuration) * F / q : 0;

        const auto notes = segment->notes->read();
        if (notes) {
            if (m_scannedSnapshot != notes.get()) { // edited: scan again, skipping what was handled
                m_scannedSnapshot = notes.get();
                m_noteIndex = 0;
            }
            const VNNoteSnapshot& list = *notes;
            while (m_noteIndex < list.size()) {
                const VNNoteInfo& note = list[m_noteIndex];
                const uint64_t beat = note.beat > 0 ? uint64_t(note.beat) : 0;
                const uint64_t tick = note.tick > 0 ? uint64_t(note.tick) : 0;
                // Half of kVNTicksPerBeat ticks adds F / 2 frames to the note's frame.
                uint64_t M = sectionOffset + beat * F + tick * F / kVNTicksPerBeat;
                if (Q) {
                    const uint64_t R = M / Q * Q;
                    // Rounds to the nearest grid point, a tie going up. With Q = 5512, M = 8000
                    // gives 5512 (2488 < 2756), while M = 8300 gives 11024.
                    M = M - R < Q / 2 ? R : R + Q;
                }
                // A note before the cycle, or one already played in an earlier cycle, is passed
                // over for good.
                if (M < O || M < m_nextFrame) {
                    ++m_noteIndex;
                    continue;
                }
                // The scan stops at the first note past the cycle; it and the notes after it wait
                // for later cycles.
                if (M > O + frames)
                    break;
                sendMIDI(0x90, note.note, note.velocity);
                const uint64_t duration = note.duration > 0 ? uint64_t(note.duration) : 0;
                // The end frame comes from the note's duration in ticks; if it falls inside this
                // cycle the note-off goes out now, otherwise the note is held.
                const uint64_t E = M + duration * F / kVNTicksPerBeat;
                if (E < O + frames)
                    sendMIDI(0x80, note.note, 0);
                else
                    activate(E, note.note);
                ++m_noteIndex;
            }
        }
    }
    // A note at exactly O + frames was played this cycle; starting the next cycle's scan at that
    // frame plus one keeps it from playing twice.
    m_nextFrame = O + frames + 1;
    endCycle(frames);
    return 0;
}
