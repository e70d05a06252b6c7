/*
 * place() converts a file tick to beat and tick. startNote() adds the note and queues its index
 * per container and note number, and endNote() pops the oldest index of that number and turns the
 * elapsed file ticks into a duration. Only notes started through startNote can be ended.
 */
#include "KRMIDINoteTiming.h"

#include <algorithm>
#include <climits>
#include <cstdint>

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
    // With a division of 480, tick 1000 is beat 2 with remainder 40, giving tick 40 * 3840 / 480 =
    // 320.
    note.tick = int32_t((fileTick % m_division) * kVNTicksPerBeat / m_division);
    return true;
}

bool KRMIDINoteTiming::startNote(VNNoteContainer& notes, const VNNoteInfo& note)
{
    if (note.note > 127 || !notes.addNote(note))
        return false;
    // The new note's index is taken as the container's last one, noteCount() - 1.
    m_open[&notes][note.note].push_back(notes.noteCount() - 1);
    return true;
}

void KRMIDINoteTiming::endNote(VNNoteContainer& notes, uint8_t number, uint64_t fileTick)
{
    const auto found = m_open.find(&notes);
    if (number > 127 || found == m_open.end() || found->second[number].empty())
        return;
    std::deque<size_t>& open = found->second[number];
    VNNoteInfo* note = notes.noteAtIndex(open.front());
    open.pop_front();
    if (!note || m_division == 0)
        return;
    // The note's start in file ticks, as its beat and tick give it back.
    const uint64_t start = uint64_t(note->beat) * m_division + uint64_t(note->tick) * m_division / kVNTicksPerBeat;
    using Wide = unsigned __int128;
    const Wide length = fileTick > start ? fileTick - start : 0;
    // 128-bit, so a long length multiplied by 3840 cannot overflow before the division.
    const Wide duration = length * kVNTicksPerBeat / m_division;
    // The space left from the note's position to the container's last allowed end, never below 0;
    // the duration is capped to it.
    const Wide room = Wide(std::max<int64_t>(VNNoteContainer::kMaxNoteEnd - note->position(), 0));
    note->duration = int32_t(std::min(duration, room));
}
