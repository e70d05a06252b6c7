#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

#include "VNAudioUnit.h"

#include <cstdint>

class VNDemuxAudioUnit;

// One client's tap on a VNDemuxAudioUnit. Made by the demux when a unit attaches
// it; its provider is the demux, its client the unit that attached. Renders from
// the demux's cache at this connection's own position.
class VNDemuxConnection : public VNAudioUnit {
public:
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // The demux's output description.
    const StreamDescription* outputStreamFormat() const override;

    // Index among the demux's connections, numbered at the demux's initialize.
    uint64_t bus() const { return m_bus; }
    void setBus(uint64_t bus) { m_bus = bus; }

    static constexpr uint64_t kNoBus = UINT64_MAX;

protected:
    std::shared_ptr<VNAudioUnit> handleAttach(VNAudioUnit* attacher) override;
    // The client lets go of this connection: let go of the demux too, which drops
    // the connection from its list and so breaks the ownership cycle.
    void handleDetach(VNAudioUnit* detacher) override;

private:
    friend class VNDemuxAudioUnit;
    VNDemuxAudioUnit* m_demux = nullptr;
    uint64_t m_bus = kNoBus;
};
