#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A source of sound the device cycle adds on top of the graph's output, after the
// graph rendered and before the mix leaves for the card (and the published JACK
// output). It carries what plays beside the session: one preview at a time.
//
// Threads: `VNSetOutputMixSource` on the control thread; it returns once the device
// thread has left the source it replaces, so that one may be freed then. `mixInto`
// and `VNMixOutputSource` run on the device thread: no allocation, no lock, no I/O.

#include <cstdint>

class VNOutputMixSource {
public:
    virtual ~VNOutputMixSource() = default;
    // Adds `frames` frames into each of `channels` device buffers at `sampleRate`.
    virtual void mixInto(float* const* output, uint32_t channels, uint32_t frames, double sampleRate) noexcept = 0;
};

// Null removes the source.
void VNSetOutputMixSource(VNOutputMixSource* source);
void VNMixOutputSource(float* const* output, uint32_t channels, uint32_t frames, double sampleRate) noexcept;
