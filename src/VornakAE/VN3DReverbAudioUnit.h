#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The reverb the user hears: the provider's channels are split into mono streams and
// placed in a VN3DMixerAudioUnit left and right of the listener (azimuth -90 and
// +90, 0 for further channels; distance 0.5), with the mixer's room reverb on.
// Rendering pulls 3D mixer -> demux connection per channel -> demux -> delegating
// unit -> this unit -> the provider.
//
// Nine normalised parameters (0..1), each stored as given and applied to the mixer:
//   0 blend            reverb blend of inputs 0 and 1 = 100 v
//   1 gain             reverb gain = 80 v - 40 dB
//   2 obstruction      obstruction of inputs 0 and 1 = 100 v - 100 dB
//   3 occlusion        occlusion of inputs 0 and 1 = 100 v - 100 dB
//   4 filter frequency 19990.9 v + 10 Hz
//   5 filter bandwidth 3.95 v + 0.05 octaves
//   6 filter gain      36 v - 18 dB
//   7 room type        kept only
//   8 dry              the input heard as it came in, beside the reverb: level v
// A value the mixer refuses (out of its range, not finite) is logged by the mixer
// and changes nothing there; the stored value still reads back.
//
// The first reverb made on an installation (user default "HasParameterSet" not yet
// set) gets blend 1.0, bandwidth 0.7, occlusion 0.4 and filter gain 0.4 and sets the
// default; later ones start from what a new mixer holds, which is the same.
//
// Threads: parameters on the main thread (the map is main-thread only, the mixer's
// values atomics); the life cycle on the control thread; render on the render thread.

#include "VN3DMixerAudioUnit.h"
#include "VNDelegatingAudioUnitDelegate.h"
#include "VNEffectAudioUnit.h"

#include <map>
#include <memory>

class VNDemuxAudioUnit;
class VNDelegatingAudioUnit;

inline constexpr const char* KRReverbHasParameterSetDefault = "HasParameterSet";

class VN3DReverbAudioUnit : public VNEffectAudioUnit, public VNDelegatingAudioUnitDelegate {
public:
    static constexpr uint32_t kParameterCount = 9;

    VN3DReverbAudioUnit();
    ~VN3DReverbAudioUnit() override;

    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // The delegating unit's render: the provider into the given buffers.
    VNStatus audioUnit(VNDelegatingAudioUnit* unit, AudioBufferList* ioData, uint64_t frames,
        const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    const StreamDescription* audioUnitOutputStreamFormat(VNDelegatingAudioUnit* unit) const;

    // Stores the value under any index; applies 0..8 (true); other indices: false.
    bool setParameter(uint32_t index, float value) override;
    // The stored value, 0 when never set.
    float parameterValue(uint32_t index) const override;
    // The mixer's current setting, normalised by the read-back formula; 0 for other indices.
    float loadParameterValue(uint32_t index) const;
    std::string name() const override { return "Reverb"; }

    // The mixer in use; null between uninitialize and the next initialize.
    const std::shared_ptr<VN3DMixerAudioUnit>& mixer() const { return m_mixer; }

protected:
    std::shared_ptr<VNEffectAudioUnit> makeFresh() const override;
    // Builds the mixer and the units around it; releaseRender drops them all, so the
    // next initialize builds a new mixer and applies the stored parameters again.
    bool prepareRender() override;
    void releaseRender() override;
    bool usesFloatIO() const override { return false; }

private:
    void applyParameter(uint32_t index, float value);

    std::shared_ptr<VN3DMixerAudioUnit> m_mixer;
    std::shared_ptr<VNDemuxAudioUnit> m_demux;
    std::shared_ptr<VNDelegatingAudioUnit> m_delegating;
    std::map<uint32_t, float> m_parameters;
};
