#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A mixer that places each of its providers around the listener and can send them
// into a shared room reverb (VNReverbNetwork). It serves the 3D reverb effect.
//
// Per input (one per provider, in attach order), each a platform-style parameter:
// - azimuth (degrees, -180..180): constant-power pan by sin(azimuth), so -90 is hard
//   left and +90 hard right (VNMixerAudioUnit's pan law);
// - distance (0..10000): direct gain 1 / max(distance, 1), so 0.5 is unity;
// - gain (dB, -120..20) on the direct path;
// - reverb blend (0..100): the share sent to the reverb instead of the direct path
//   (100: wet only); with the "constant reverb blend" rendering flag the send does
//   not fall with distance;
// - obstruction (dB, -100..0): high frequencies of the direct path attenuated by it;
// - occlusion (dB, -100..0): high frequencies of both paths attenuated by it;
// - elevation (-90..90) and playback rate (0.5..2): kept, no effect on the sound.
// Global: reverb gain (dB, -40..40) on the wet path, then a peaking filter on it
// (frequency 10..20010 Hz, bandwidth 0.05..4 octaves, gain -18..18 dB); the dry
// level (0..1, linear) at which every input is also heard as it came in, placed but
// neither blended, filtered nor moved away; the room type (0..12) picks the room's
// size and decay.
//
// A value out of its range or not finite is refused with kVNAudioUnitErr_InvalidParameterValue
// and logged ("Error %d while setting parameter %d of %@"); the setting keeps its
// previous value. Input parameters exist for kMaxInputs inputs from creation, so they
// may be set before the inputs are attached. Defaults: azimuth 0, elevation 0,
// distance 1, gain 0 dB, rate 1, blend 100, occlusion -60 dB, obstruction 0 dB;
// reverb gain 0 dB, filter 2000 Hz, 2.815 octaves, -3.6 dB; dry level 0; room type 3.
//
// Threads: attach, detach and the life cycle on the control thread while nothing
// renders; parameters on the main thread at any time (atomics, picked up at the next
// cycle); render on the render thread. Every input's format may differ (any sample
// format the engine carries, mono; a wider input is mixed to mono); the output is
// the unit's own format.

#include "VNBufferListStorage.h"
#include "VNMixingAudioUnit.h"
#include "VNReverbNetwork.h"
#include "VNSampleFormat.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

inline constexpr VNStatus kVNAudioUnitErr_InvalidParameter = -10878;
inline constexpr VNStatus kVNAudioUnitErr_InvalidElement = -10877;
inline constexpr VNStatus kVNAudioUnitErr_InvalidParameterValue = -66743;

class VN3DMixerAudioUnit : public VNMixingAudioUnit {
public:
    static constexpr uint32_t kMaxInputs = 32;

    enum Parameter : uint32_t {
        // Per input.
        kAzimuth = 0,
        kElevation = 1,
        kDistance = 2,
        kGain = 3,
        kPlaybackRate = 4,
        kReverbBlend = 8,
        kOcclusion = 10,
        kObstruction = 11,
        // Global.
        kReverbGain = 9,
        kReverbFilterFrequency = 14,
        kReverbFilterBandwidth = 15,
        kReverbFilterGain = 16,
        kDryLevel = 17,
    };
    // Rendering flags of an input.
    enum : uint32_t {
        kRenderingFlagDistanceDiffusion = 0x10,
        kRenderingFlagConstantReverbBlend = 0x40,
    };
    static constexpr uint32_t kRoomTypeCount = 13;

    explicit VN3DMixerAudioUnit(bool reverbEnabled = true);
    ~VN3DMixerAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // Render thread: provider `input` renders into `ioData`.
    VNStatus renderInput(AudioBufferList* ioData, uint64_t frames, uint32_t input, const AudioTimeStamp* timestamp,
        uint32_t* flags) noexcept;

    // Before initialize.
    bool reverbEnabled() const { return m_reverbEnabled; }
    void setReverbEnabled(bool enabled) { m_reverbEnabled = enabled; }

    // Parameters (see the top of this file). Status 0 or the refusal.
    VNStatus setParameter(uint32_t parameter, float value);
    VNStatus setParameter(uint32_t parameter, uint32_t input, float value);
    // The value, or 0 (logged) for an unknown parameter or input.
    float valueOfParameter(uint32_t parameter) const;
    float valueOfParameter(uint32_t parameter, uint32_t input) const;
    uint32_t renderingFlags(uint32_t input) const;
    void setRenderingFlags(uint32_t input, uint32_t flags);

    void setAzimuth(float value, uint32_t input) { setParameter(kAzimuth, input, value); }
    float azimuthOfInput(uint32_t input) const { return valueOfParameter(kAzimuth, input); }
    void setElevation(float value, uint32_t input) { setParameter(kElevation, input, value); }
    float elevationOfInput(uint32_t input) const { return valueOfParameter(kElevation, input); }
    void setDistance(float value, uint32_t input) { setParameter(kDistance, input, value); }
    float distanceOfInput(uint32_t input) const { return valueOfParameter(kDistance, input); }
    void setGain(float value, uint32_t input) { setParameter(kGain, input, value); }
    float gainOfInput(uint32_t input) const { return valueOfParameter(kGain, input); }
    void setPlaybackRate(float value, uint32_t input) { setParameter(kPlaybackRate, input, value); }
    float playbackRateOfInput(uint32_t input) const { return valueOfParameter(kPlaybackRate, input); }
    void setBlend(float value, uint32_t input) { setParameter(kReverbBlend, input, value); }
    float blendOfInput(uint32_t input) const { return valueOfParameter(kReverbBlend, input); }
    void setObstruction(float value, uint32_t input) { setParameter(kObstruction, input, value); }
    float obstructionOfInput(uint32_t input) const { return valueOfParameter(kObstruction, input); }
    void setOcclusion(float value, uint32_t input) { setParameter(kOcclusion, input, value); }
    float occlusionOfInput(uint32_t input) const { return valueOfParameter(kOcclusion, input); }
    void setReverbGain(float value) { setParameter(kReverbGain, value); }
    float reverbGain() const { return valueOfParameter(kReverbGain); }
    void setFilterFrequency(float value) { setParameter(kReverbFilterFrequency, value); }
    float filterFrequency() const { return valueOfParameter(kReverbFilterFrequency); }
    void setFilterBandwidth(float value) { setParameter(kReverbFilterBandwidth, value); }
    float filterBandwidth() const { return valueOfParameter(kReverbFilterBandwidth); }
    void setFilterGain(float value) { setParameter(kReverbFilterGain, value); }
    float filterGain() const { return valueOfParameter(kReverbFilterGain); }
    void setDryLevel(float value) { setParameter(kDryLevel, value); }
    float dryLevel() const { return valueOfParameter(kDryLevel); }

    // 0..kRoomTypeCount-1; another value is refused and logged
    // ("Can't assign roomType %d to audio unit %@. Error %d").
    uint32_t roomType() const { return m_roomType.load(std::memory_order_relaxed); }
    void setRoomType(uint32_t roomType);

    // The room a room type stands for.
    static VNReverbNetwork::Settings roomSettings(uint32_t roomType);

protected:
    bool acceptsMoreProviders() const override { return m_providers.size() < kMaxInputs; }
    void didDetachProvider(size_t index) override;

private:
    struct InputParameters {
        std::atomic<float> values[kObstruction + 1];
        std::atomic<uint32_t> renderingFlags { 0 };
    };
    struct InputState {
        VNSampleKind kind = VNSampleKind::Unsupported;
        uint32_t channels = 0;
        float obstructionLow = 0; // low-pass states of the two filters
        float occlusionLow = 0;
    };
    struct Biquad {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
    };

    static bool isInputParameter(uint32_t parameter);
    void updateReverb() noexcept;
    void filterWet(float* left, float* right, uint64_t frames) noexcept;

    bool m_reverbEnabled = true;
    std::unique_ptr<InputParameters[]> m_inputParameters;
    std::atomic<float> m_globals[kDryLevel + 1];
    std::atomic<uint32_t> m_roomType { 3 };
    std::atomic<uint32_t> m_changes { 1 };

    // Fixed at initialize; render thread after.
    std::vector<InputState> m_inputStates;
    size_t m_activeInputs = 0;
    VNBufferListStorage m_rawScratch;
    VNBufferListStorage m_floatScratch; // [0] an input as float, [1] its wet share
    VNBufferListStorage m_mix; // [0], [1] dry left and right, [2], [3] reverb send then wet
    VNReverbNetwork m_network;
    Biquad m_filter;
    float m_wetGain = 1;
    uint32_t m_changesSeen = 0;
    double m_sampleRate = 0;
    VNSampleKind m_outputKind = VNSampleKind::Unsupported;
};
