#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

#include "VNAudioUnit.h"

class VNDelegatingAudioUnit;

// Renders for a VNDelegatingAudioUnit. Called on the render thread under the
// render contract of VNAudioUnit.
class VNDelegatingAudioUnitDelegate {
public:
    virtual ~VNDelegatingAudioUnitDelegate() = default;
    virtual VNStatus audioUnit(VNDelegatingAudioUnit* unit, AudioBufferList* ioData, uint64_t frames,
        const AudioTimeStamp* timestamp, uint32_t* flags) noexcept = 0;
};
