#pragma once

// The sink at the end of a live graph. Initialising it attaches it to the shared
// I/O unit as the audio to play: directly when the graph runs at the device's
// rate, else through a converter to that rate. Starting it starts the graph and
// then the device; stopping it stops the device and then the graph, so the device
// never pulls a graph that is starting or stopping.
//
// Control calls on the main thread; `render` on the device thread.

#include "VNAudioUnit.h"

class VNOutputAudioUnit : public VNAudioUnit {
public:
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    // What the provider renders, unchanged.
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t* flags) noexcept override;

    // The shared unit's output volume and mute.
    float volume() const;
    void setVolume(float volume);
    bool muted() const;
    void setMuted(bool muted);

private:
    bool _attachedToHal = false;  // attached to the shared unit
    bool _startedFromHal = false; // started the shared unit
};
