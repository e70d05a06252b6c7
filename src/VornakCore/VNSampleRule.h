#pragma once

// Two rules for float samples, one for what comes in and one for what goes out.
//
// What comes in: every audio sample read from outside (a segment file, a kit's sample,
// an imported file, a stream, the device's or another program's input) is held to
// isCorrupt before it is played, mixed, drawn or written: it is a sample a recording can
// hold. NaN and the infinities are not, nor is a number louder than kLoudestSample; each
// is corrupt and stands for silence. The import refuses a file that holds any; a
// session's file that holds some plays, draws and exports with silence in their place
// and is named to the user once. Integer samples always keep it: 8.24 fixed point
// reaches +42 dBFS at most.
//
// What goes out: a mix (a bus, the master, an effect's input, what reaches a file, an
// encoder or the device) is never held to that rule: tracks within it may add up beyond
// the bound, and a sum is loud, not damaged. It is bounded instead (`bounded`): clipped to
// kLoudestSample in float and, by the conversions to integers, to full scale. A NaN made
// inside a mix (no file can bring one in, but an effect can make one) is silence there.
//
// The bound is +120 dBFS. A float mix keeps some tens of dB of headroom above full
// scale (the loudest integer sample the engine makes is 128, +42 dBFS; summed tracks
// and effects add a few tens of dB more), so no sound a session records or mixes comes
// near it, while what breaks a file (1e30, bytes of another kind read as floats) lies
// far beyond: played as it is, such a sample is a burst hundreds of dB over full scale
// in every program that opens the file.
//
// Pure functions of their argument: any thread, the render thread included.
class VNSampleRule {
public:
    static constexpr float kLoudestSample = 1.0e6f;

    // For float and double samples, compared in their own type (the bound is exact in
    // both), so that a loop over floats stays in floats. NaN fails both comparisons, the
    // infinities one.
    template <typename Sample> static constexpr bool isCorrupt(Sample sample) noexcept
    {
        return !(sample >= -Sample(kLoudestSample) && sample <= Sample(kLoudestSample));
    }

    // A sample of a mix as it may leave: NaN is 0, anything louder than the bound (the
    // infinities too) is the bound of its sign.
    template <typename Sample> static constexpr Sample bounded(Sample sample) noexcept
    {
        const Sample bound = Sample(kLoudestSample);
        const Sample clipped = sample > bound ? bound : (sample < -bound ? -bound : sample);
        return sample == sample ? clipped : Sample(0);
    }
};
