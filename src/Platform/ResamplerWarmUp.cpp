/*
 * Sizes the silence that warms a soxr resampler up and feeds it: resamplerWarmUpFrames rounds the
 * input needed up to a whole period, and warmUpResampler feeds that in fixed steps, then drains.
 */
#include "ResamplerWarmUp.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace {

// Largest output blocks the warm-up silence lasts at least.
constexpr uint64_t kWarmUpBlocks = 32;

uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

uint64_t resamplerWarmUpFrames(double inputRate, double outputRate, uint64_t largestOutputBlock)
{
    const bool whole = inputRate == std::floor(inputRate) && outputRate == std::floor(outputRate);
    const uint64_t in = whole ? uint64_t(inputRate) : 1;
    const uint64_t out = whole ? uint64_t(outputRate) : 1;
    // For 44100 to 48000 Hz the gcd is 300, so the period is 147 × 256 = 37632 input frames; rates
    // that are not whole give 256.
    const uint64_t period = in / gcd(in, out) * 256;
    const double needed = double(kWarmUpBlocks * largestOutputBlock) * std::max(1.0, inputRate / outputRate);
    // With 512-frame blocks, needed is 16384, and 16384 / 37632 + 1 = 1 period, giving 37632
    // frames; an exact multiple still gains a period.
    return (uint64_t(needed) / period + 1) * period;
}

bool warmUpResampler(soxr* resampler, const float* const* zeros, uint64_t step, uint64_t silence, float** outputs,
    uint64_t outputFrames, uint64_t* made)
{
    uint64_t fed = 0;
    *made = 0;
    for (;;) {
        size_t used = 0, done = 0;
        soxr_process(resampler, zeros, std::min(silence - fed, step), &used, outputs, outputFrames, &done);
        fed += used;
        *made += done;
        if (soxr_error(resampler))
            return false;
        // Once all the silence is fed, each call passes zero input frames, so the loop drains
        // until a call makes no output.
        if (fed == silence && done == 0)
            return true;
    }
}
