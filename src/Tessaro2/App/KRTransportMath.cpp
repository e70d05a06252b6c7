/*
 * Pure arithmetic over seconds, BPM and beats per bar. Negative or non-finite positions count as
 * 0, and beats are counted by truncating position × tempo / 60. Bar jumps turn a beat index back
 * into seconds. The knob functions map -1..1 to a rate built from two linear halves around 1, and
 * to cents along a single line.
 */
#include "KRTransportMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KRTransportMath {

namespace {

double usablePosition(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }
bool usableTempo(double tempo) { return std::isfinite(tempo) && tempo > 0; }

} // namespace

KRPositionDisplay positionDisplay(double seconds, double tempo, unsigned beatsPerBar, uint32_t sampleRate)
{
    const double p = usablePosition(seconds);
    // At 120 BPM with 4 beats per bar, 5.0 s gives 10 beats: measure 10/4+1 = 3, beat 10%4+1 = 3.
    const uint64_t beats = usableTempo(tempo) ? uint64_t(p * tempo / 60.0) : 0;
    KRPositionDisplay display;
    display.measure = std::to_string(beatsPerBar ? beats / beatsPerBar + 1 : 1);
    display.beat = std::to_string(beatsPerBar ? beats % beatsPerBar + 1 : beats + 1);
    // Hours are unbounded, minutes and seconds wrap at 60, and milliseconds are truncated: 3725.5
    // s prints 1:02:05:500.
    const uint64_t whole = uint64_t(p);
    const uint64_t millis = uint64_t(p * 1000.0) % 1000;
    char time[64];
    std::snprintf(time, sizeof time, "%llu:%02llu:%02llu:%03llu", (unsigned long long)(whole / 3600),
        (unsigned long long)(whole / 60 % 60), (unsigned long long)(whole % 60), (unsigned long long)millis);
    display.time = time;
    display.frame = std::to_string(uint64_t(p * double(sampleRate)));
    return display;
}

double barBack(double seconds, double tempo, unsigned beatsPerBar)
{
    if (!usableTempo(tempo))
        return seconds;
    const int64_t beat = int64_t(usablePosition(seconds) * tempo / 60.0);
    const int64_t inBar = beatsPerBar ? beat % int64_t(beatsPerBar) : beat;
    // On a bar start inBar is 0, so the step is a whole bar. At 120 BPM in 4, 4.0 s (beat 8) goes
    // back to beat 4 at 2.0 s, while 5.0 s (beat 10) goes to beat 8 at 4.0 s. With beatsPerBar 0
    // the step equals the beat, so the result is 0.
    const int64_t step = inBar != 0 ? inBar : int64_t(beatsPerBar);
    return double(std::max<int64_t>(0, beat - step)) * 60.0 / tempo;
}

double barForward(double seconds, double tempo, unsigned beatsPerBar)
{
    if (!usableTempo(tempo))
        return seconds;
    const int64_t beat = int64_t(usablePosition(seconds) * tempo / 60.0);
    const int64_t inBar = beatsPerBar ? beat % int64_t(beatsPerBar) : beat;
    // Always moves to the next multiple of beatsPerBar: at 120 BPM in 4, 5.0 s (beat 10) goes to
    // beat 12 at 6.0 s. With beatsPerBar 0 the result is 0.
    return double(std::max<int64_t>(0, beat + int64_t(beatsPerBar) - inBar)) * 60.0 / tempo;
}

float snappedKnob(float pan) { return std::fabs(pan) < 0.05f ? 0.0f : std::clamp(pan, -1.0f, 1.0f); }

float rateForKnob(float pan)
{
    pan = snappedKnob(pan);
    // Knob 0.5 gives 1 + 1.5 = 2.5, knob -0.5 gives 0.25 + 0.375 = 0.625, and -1 gives 0.25.
    return pan >= 0 ? 1.0f + 3.0f * pan : 0.25f + 0.75f * (pan + 1.0f);
}

float knobForRate(float rate)
{
    // The negated comparison also catches NaN, so zero, negative and NaN rates all show the
    // centre.
    if (!(rate > 0))
        return 0;
    // The exact inverse of rateForKnob on both halves, so a knob shows again where the
    // user left it (0.25 shows -1, 0.625 shows -0.5).
    return std::clamp(rate >= 1 ? (rate - 1.0f) / 3.0f : (rate - 0.25f) / 0.75f - 1.0f, -1.0f, 1.0f);
}

// The full knob travel is ±2400 cents. Snapping keeps a nearly centred knob at exactly 0 cents.
float centsForKnob(float pan) { return snappedKnob(pan) * 2400.0f; }
float knobForCents(float cents) { return std::clamp(cents / 2400.0f, -1.0f, 1.0f); }

} // namespace KRTransportMath
