#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

#include "VNAudioUnit.h"
#include "VNDelegatingAudioUnitDelegate.h"

#include <atomic>

// A unit that hands its render to a delegate (not owned). Without one it renders
// silence with status 0. The delegate is set on the control thread; the render
// thread reads it atomically.
class VNDelegatingAudioUnit : public VNAudioUnit {
public:
    VNDelegatingAudioUnitDelegate* delegate() const { return m_delegate.load(std::memory_order_acquire); }
    void setDelegate(VNDelegatingAudioUnitDelegate* delegate) { m_delegate.store(delegate, std::memory_order_release); }

    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

private:
    std::atomic<VNDelegatingAudioUnitDelegate*> m_delegate { nullptr };
};
