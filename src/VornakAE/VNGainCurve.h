#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The gains of a mixer input worked out frame by frame by the input's owner, in place of
// the input's own volume and pan. The mixer asks once per cycle, while it renders, and
// applies what it gets to that cycle's frames exactly, without a ramp of its own; the
// owner makes each gain a function of the frame alone (automation, fades), so what an
// input plays does not depend on where the device's cycles begin.
//
// Threads: `gains` on the render thread, without allocation or lock. The curve outlives
// every mixer input it is set on.

#include <cstdint>

struct VNGainBlock {
    // Per frame, the gains into the left and right outputs; null when `constant`.
    const float* left = nullptr;
    const float* right = nullptr;
    // The whole cycle at one gain pair.
    bool constant = true;
    float constantLeft = 1.0f;
    float constantRight = 1.0f;
    // The input's level after its volume, before pan, at the cycle's last frame (meters).
    float level = 1.0f;
};

class VNGainCurve {
public:
    virtual ~VNGainCurve() = default;
    // The gains of the mixer input fed by channel `channel` of the owner's signal for the
    // cycle being rendered, `frames` long (at most kVNMaximumFramesPerSlice). The
    // pointers stay valid until the next cycle.
    virtual VNGainBlock gains(unsigned channel, uint64_t frames) noexcept = 0;
};
