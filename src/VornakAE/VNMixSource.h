#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A mixer input's samples handed to the mixer directly, in place of pulling the input's
// provider chain: the chain's last unit renders them as float into the mixer's memory,
// so the units between (a pass-through demux and its connection, the copy into the
// mixer, the conversion to float) cost nothing. The graph that wires it makes sure the
// samples are exactly those a pull of the chain would give.
//
// Threads: `renderFloat` on the render thread, without allocation or lock. The source
// outlives every mixer input it is set on.

#include "VNSampleFormat.h"

#include <cstddef>
#include <cstdint>

// The mixer fetches this many bytes of a source and of a gain curve, from the address
// of their base, into the cache ahead of the input's turn: what their cycles read most
// is best kept there.
inline constexpr size_t kVNMixStateBytes = 320;

class VNMixSource {
public:
    virtual ~VNMixSource() = default;
    // Channel `channel` of the source's signal for the cycle being rendered, `frames`
    // long (at most kVNMaximumFramesPerSlice), as float into `out`. False when the whole
    // cycle is silence; `out` is then left as it was.
    virtual bool renderFloat(unsigned channel, float* out, uint64_t frames) noexcept = 0;
    // Channel `channel` of the cycle being rendered as it lies in the source's memory,
    // in the sample format `kind`, when the source has nothing to do in this cycle but
    // hand those samples over: the mixer reads them itself, before the cycle ends, in
    // place of renderFloat. Null otherwise (renderFloat plays the cycle).
    virtual const void* steadySamples(unsigned channel, uint64_t frames, VNSampleKind& kind) const noexcept
    {
        (void)channel;
        (void)frames;
        (void)kind;
        return nullptr;
    }
};
