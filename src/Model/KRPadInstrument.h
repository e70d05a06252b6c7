#pragma once

// What the pads of an instrument screen play: the instrument of a music track in the
// running graph (KRModel::runningPadInstrumentNamed), whose kit gives each pad its note.
// A pad's note goes to the instrument's next cycle and downstream, so an armed music
// recorder records it.
//
// Main thread: one thread at a time plays the pads.

#include <array>
#include <cstdint>

class KRPadInstrument {
public:
    // The note each of the sixteen pads plays.
    virtual const std::array<uint8_t, 16>& padMap() const = 0;
    virtual void startNote(uint32_t note, uint32_t velocity) = 0;
    virtual void stopNote(uint32_t note) = 0;

protected:
    ~KRPadInstrument() = default;
};
