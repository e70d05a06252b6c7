#pragma once

// The one rule every audio sample read from a file is held to before it is played,
// mixed, drawn or written: it is a sample a recording can hold. NaN and the infinities
// are not, nor is a number louder than kLoudestSample; each is corrupt and stands for
// silence. The import refuses a file that holds any; a session's file that holds some
// plays, draws and exports with silence in their place and is named to the user once;
// no effect is handed one and no export holds one (VNSampleFormat applies the rule to
// buffers). Integer samples always keep it: 8.24 fixed point reaches +42 dBFS at most.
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
};
