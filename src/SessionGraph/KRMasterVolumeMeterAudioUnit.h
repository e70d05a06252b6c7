#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Measures each channel of the live graph's output while passing it on unchanged.
// The model puts it between the graph (its provider) and the output unit. While
// initialised it pulls the graph through an inner chain: a delegating unit that
// renders the provider, a one-channel demux, and a channel mixer with one input per
// channel, panned hard left and hard right at unity, so the stereo picture passes
// bit for bit while each channel gets meters of its own.
//
// Threads: life cycle on the control thread; render on the render thread; the level
// getters on the main thread at any time. Levels are in decibels; before the unit is
// initialised, and after, they read as silence.

#include "VNAudioUnit.h"
#include "VNDelegatingAudioUnitDelegate.h"

#include <memory>

class VNMixerAudioUnit;

class KRMasterVolumeMeterAudioUnit : public VNAudioUnit, public VNDelegatingAudioUnitDelegate {
public:
    KRMasterVolumeMeterAudioUnit();
    ~KRMasterVolumeMeterAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    VNStatus audioUnit(VNDelegatingAudioUnit* unit, AudioBufferList* ioData, uint64_t frames,
        const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    void setMeteringEnabled(bool enabled);
    bool meteringEnabled() const;
    // Channel 0 is left, 1 right.
    float postAveragePowerOfTrack(size_t channel) const;
    float preAveragePowerOfTrack(size_t channel) const;
    float prePeakHoldLevelOfTrack(size_t channel) const;
    float postPeakHoldLevelOfTrack(size_t channel) const;

private:
    std::shared_ptr<VNMixerAudioUnit> m_channelMixer;
    bool m_metering = false;
};
