#pragma once

// The arithmetic of the root screen's transport: the position display, the bar jumps
// and the mapping between the rate and pitch knobs and the model. Pure functions, so
// the tables users rely on are tested without a window.

#include <cstdint>
#include <string>

struct KRPositionDisplay {
    std::string measure; // bar, from 1
    std::string beat; // beat in the bar, from 1
    std::string time; // "h:mm:ss:mmm"
    std::string frame; // sample frame at the session's rate
};

namespace KRTransportMath {

// `seconds` the position, `tempo` in BPM, `beatsPerBar` the time signature's upper
// number (0 counts beats without bars), `sampleRate` in Hz. A position below 0 or
// not finite reads as 0; a tempo that is not above 0 reads bar 1, beat 1.
KRPositionDisplay positionDisplay(double seconds, double tempo, unsigned beatsPerBar, uint32_t sampleRate);

// The start of the bar the position is in, or of the bar before when it is exactly on
// a bar's start; never below 0. The position itself when the tempo is not above 0.
double barBack(double seconds, double tempo, unsigned beatsPerBar);
// The start of the next bar.
double barForward(double seconds, double tempo, unsigned beatsPerBar);

// A knob position -1..1 near the centre (|pan| < 0.05) snaps to 0.
float snappedKnob(float pan);
// Knob -1..1 to playback rate 0.25..4 (0 is 1).
float rateForKnob(float pan);
float knobForRate(float rate);
// Knob -1..1 to cents -2400..2400.
float centsForKnob(float pan);
float knobForCents(float cents);

} // namespace KRTransportMath
