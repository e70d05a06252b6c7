#pragma once

// The source of the device's microphone in a graph. Initialising it takes the
// shared I/O unit as its provider: directly when its rate is the one the device
// runs at, else through a converter from that rate. Nothing else can be its
// provider. A second input unit that the shared unit refuses renders silence.
//
// Control calls on the main thread; `render` on the device thread.

#include "VNAudioUnit.h"

class VNInputAudioUnit : public VNAudioUnit {
public:
    // Always refused: the shared unit is taken by `initialize`.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    bool initialize() override;
    void uninitialize() override;
    // The microphone in this unit's format.
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t* flags) noexcept override;

    // The shared unit's publishing and switches.
    static bool publish();
    bool bypassesVoiceProcessing() const;
    void setBypassesVoiceProcessing(bool bypass);
    bool AGCEnabled() const;
    void setAGCEnabled(bool enabled);
};
