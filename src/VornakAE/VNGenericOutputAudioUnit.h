#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A sink that drives a sound device from its provider: each device cycle pulls the
// provider into the device's buffers. It cannot itself be pulled. Nothing in the
// application makes one; the live graph uses its own output unit.
//
// Threads: the life cycle on the control thread; the provider is pulled on the
// device's real-time thread. The device is opened in `initialize` at the provider's
// rate and channel count and closed in `uninitialize`.

#include "AudioDevice.h"
#include "VNAudioUnit.h"

#include <memory>

class VNGenericOutputAudioUnit : public VNAudioUnit {
public:
    VNGenericOutputAudioUnit();
    ~VNGenericOutputAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    // A sink cannot be pulled: -1.
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Control thread, before initialize: which device, and how large its cycles.
    void setDeviceOptions(const AudioDeviceOptions& options) { m_options = options; }
    void setBufferFrames(uint32_t frames) { m_bufferFrames = frames; }
    const AudioDevice& device() const { return *m_audioUnit; }

private:
    static void deviceCycle(void* context, const AudioDeviceCycle& cycle);

    std::unique_ptr<AudioDevice> m_audioUnit; // the device, made at construction
    AudioDeviceOptions m_options;
    uint32_t m_bufferFrames = 512;
    bool m_formatMatches = false; // the provider renders float, non-interleaved, at the device's width
};
