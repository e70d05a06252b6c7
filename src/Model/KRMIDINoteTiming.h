#pragma once

// Turns the ticks of a standard MIDI file (any division) into note positions at 3840
// ticks per beat, and note-offs into durations: what the music-segment reader and the
// standard MIDI file importer share.
//
// A note starts at beat = T / D, tick = (T mod D) * 3840 / D (integer quotients), T
// being the absolute file tick. A note-off at tick T ends the earliest note of the same
// number that is still open (first in, first out), so notes of one pitch that overlap
// keep their lengths; a note-off with no open note is ignored. A length that would end
// past the last tick a file can hold is cut there. With a division of 0 (a time-code
// file) every quotient is 0: notes land at beat 0, tick 0, with duration 0.
//
// One object reads one track: it remembers the open notes of each container.

#include "VNNoteContainer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>

class KRMIDINoteTiming {
public:
    explicit KRMIDINoteTiming(uint64_t ticksPerQuarterNote)
        : m_division(ticksPerQuarterNote)
    {
    }

    // Fills beat and tick of a note starting at file tick T; false when T lies beyond
    // the beats a note can hold (such a note is left out).
    bool place(uint64_t fileTick, VNNoteInfo& note) const;

    // Adds the placed note to `notes`, open until its note-off; false when the container
    // refuses it (it lies past what a file can hold).
    bool startNote(VNNoteContainer& notes, const VNNoteInfo& note);
    // Gives the earliest open note of that number in `notes` its duration.
    void endNote(VNNoteContainer& notes, uint8_t number, uint64_t fileTick);

private:
    uint64_t m_division;
    std::map<const VNNoteContainer*, std::array<std::deque<size_t>, 128>> m_open;
};
