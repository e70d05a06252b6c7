#include "KRMIDINoteTiming.h"

#include <algorithm>
#include <climits>

bool KRMIDINoteTiming::place(uint64_t fileTick, VNNoteInfo& note) const
{
    if (m_division == 0) {
        note.beat = 0;
        note.tick = 0;
        return true;
    }
    const uint64_t beat = fileTick / m_division;
    if (beat > uint64_t(INT32_MAX))
        return false;
    note.beat = int32_t(beat);
    note.tick = int32_t((fileTick % m_division) * kVNTicksPerBeat / m_division);
    return true;
}

void KRMIDINoteTiming::endNote(VNNoteContainer& notes, uint8_t number, uint64_t fileTick) const
{
    for (size_t i = notes.noteCount(); i-- > 0;) {
        VNNoteInfo* note = notes.noteAtIndex(i);
        if (note->note != number)
            continue;
        if (note->duration == 0 && m_division != 0) {
            // The note's start in file ticks, as its beat and tick give it back.
            const uint64_t start = uint64_t(note->beat) * m_division
                + uint64_t(note->tick) * m_division / kVNTicksPerBeat;
            const unsigned __int128 length = fileTick > start ? fileTick - start : 0;
            const unsigned __int128 duration = length * kVNTicksPerBeat / m_division;
            note->duration = int32_t(std::min<unsigned __int128>(duration, INT32_MAX));
        }
        return;
    }
}
