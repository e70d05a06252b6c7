#pragma once

// Turns the ticks of a standard MIDI file (any division) into note positions at 3840
// ticks per beat, and note-offs into durations: what the music-segment reader and the
// standard MIDI file importer share.
//
// A note starts at beat = T / D, tick = (T mod D) * 3840 / D (integer quotients), T
// being the absolute file tick. A note-off at tick T ends the latest note of the same
// number, if that note has no duration yet. With a division of 0 (a time-code file)
// every quotient is 0: notes land at beat 0, tick 0, with duration 0.

#include "VNNoteContainer.h"

#include <cstdint>

class KRMIDINoteTiming {
public:
    explicit KRMIDINoteTiming(uint64_t ticksPerQuarterNote) : m_division(ticksPerQuarterNote) { }

    // Fills beat and tick of a note starting at file tick T; false when T lies beyond
    // the beats a note can hold (such a note is left out).
    bool place(uint64_t fileTick, VNNoteInfo& note) const;

    // Searches the notes from the last towards the first for the note number; the
    // first one found gets its duration if it has none yet, and the search stops there.
    void endNote(VNNoteContainer& notes, uint8_t number, uint64_t fileTick) const;

private:
    uint64_t m_division;
};
