#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A stand-alone room reverb over VNReverbNetwork with seven parameters (index: range,
// default): 0 dry/wet mix (0..100 %, 100), 1 gain (-20..20 dB, 0), 2 shortest delay
// (0.0001..1 s, 0.008), 3 longest delay (0.0001..1 s, 0.05), 4 decay time at 0 Hz
// (0.001..20 s, 1.0), 5 decay time at Nyquist (0.001..20 s, 0.5), 6 reflection
// randomisation (1..1000, 1). A value out of range or not finite is refused (false)
// and changes nothing. Nothing in the application makes one; the 3D reverb is what
// the reverb plug-in makes.
//
// Threads: parameters on the main thread at any time (atomics, picked up at the next
// cycle); life cycle on the control thread; render on the render thread. Any format
// the engine carries goes in; the output is the unit's own format.

#include "VNEffectAudioUnit.h"
#include "VNReverbNetwork.h"

#include <atomic>

class VNReverbAudioUnit : public VNEffectAudioUnit {
public:
    static constexpr uint32_t kParameterCount = 7;

    VNReverbAudioUnit();
    ~VNReverbAudioUnit() override;

    // Hands the stored parameters to the network again.
    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    bool setParameter(uint32_t index, float value) override;
    // The parameter's value; 0 for another index.
    float parameterValue(uint32_t index) const override;
    std::string name() const override { return "Reverb"; }

    // "Parameters": the seven values as 28 bytes of native floats, then the base's.
    void encode(Value::Dictionary& archive) const override;

protected:
    std::shared_ptr<VNEffectAudioUnit> makeFresh() const override;
    bool prepareRender() override;
    void releaseRender() override;
    // Copies at most 28 bytes of "Parameters" back.
    void decode(const Value::Dictionary& archive) override;

private:
    std::atomic<float> m_parameters[kParameterCount];
    std::atomic<uint32_t> m_changes { 1 };

    // Render thread.
    VNReverbNetwork m_network;
    VNBufferListStorage m_wet; // left and right
    uint32_t m_changesSeen = 0;
    float m_mix = 1, m_gain = 1; // of the last cycle
};
