#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The sink at the end of a live graph, in front of the device that stays open.
// Initialising it makes sure a device runs for the graph's rate (the one that runs, or
// one opened for it) and then initialises the graph; starting it starts the graph and
// then hands it to the device, which plays it from its next cycle on in place of what
// it played, without a gap and without opening anything. Stopping it takes the graph
// back (silence follows) unless another graph was handed over meanwhile, waits until
// no device cycle renders it and then stops it, so the device never pulls a graph that
// is starting or stopping. A device stuck in a cycle for 2 s leaves it running (and
// uninitialising leaves it initialised): the caller keeps the graph whole and stops it
// again once the device has left it (VNInputOutputAudioUnit::handedOver).
// Uninitialising never closes the device.
//
// Control calls on the main thread; `render` on the device thread.

#include "Error.h"
#include "VNAudioUnit.h"

class VNOutputAudioUnit : public VNAudioUnit {
public:
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    // What the provider renders, unchanged.
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Why the last initialisation found no device; empty when it did.
    const Error& deviceError() const { return m_deviceError; }

    // The shared unit's output volume and mute.
    float volume() const;
    void setVolume(float volume);
    bool muted() const;
    void setMuted(bool muted);

private:
    Error m_deviceError;
};
