#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The source of the device's microphone in a graph. Every graph that records or
// monitors has an input unit of its own; each reads the captured input from the shared
// I/O unit (VNInputOutputAudioUnit::readInput) in its own format: directly when its
// rate is the one the device runs at, else through a converter from that rate. Of the
// input units of the graph the device plays, the first to read owns the microphone; a
// second one hears silence. Nothing can be its provider.
//
// Control calls on the main thread; `render` on the device thread.

#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"

class VNConverterAudioUnit;

class VNInputAudioUnit : public VNAudioUnit {
public:
    // Always refused: the microphone is its only source.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    bool initialize() override;
    void uninitialize() override;
    // The microphone in this unit's format; silence (flagged) while no device with a
    // microphone is open, or when another input unit of the graph took the input since
    // the graph was handed over.
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // The shared unit's publishing and switches.
    static bool publish();
    bool bypassesVoiceProcessing() const;
    void setBypassesVoiceProcessing(bool bypass);
    bool AGCEnabled() const;
    void setAGCEnabled(bool enabled);

private:
    class Capture;

    VNBufferListStorage m_float; // the microphone as float, one slice per channel
    VNBufferListStorage m_owned; // this unit's format, for callers that pass no memory
};
