#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The base of the engine's effects (delay, reverbs, varispeed, pitch): a bypass
// switch the render thread reads, parameters by index with normalised values for the
// effect panels' knobs, a display name, and archiving and copying.
//
// Threads: `setBypassed` and the parameter operations on the main thread at any
// time; the render thread reads the bypass flag and whatever atomics a subclass
// keeps for its parameters. Archiving and copying on the main thread.
//
// Render contract for every subclass, on top of VNAudioUnit's:
// - Bypassed, the provider renders straight into the caller's buffers and nothing
//   else happens (`renderBypassed`).
// - Otherwise the effect works in float whatever the provider's format (signed
//   8-bit, 16-bit, 8.24 or float; 1 to 8 channels) and writes its own output
//   format, which the graph sets to the provider's (an unset one is taken from the
//   provider at `initialize`). The float helpers below do the conversions with
//   memory sized at `initialize`.
// - An effect's input is a mix, bounded as one (VNSampleRule::bounded: NaN is silence,
//   louder samples clip at the bound), bypassed or not; no denormal reaches or leaves
//   it: output samples that are not finite or are denormal become 0, louder ones are
//   clipped to kOutputCeiling, and the DSP runs with denormals flushed (VNDenormalScope).

#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"
#include "VNSampleFormat.h"
#include "Value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Flushes denormal results and operands to zero on the calling thread while it
// lives, and restores the thread's previous mode after. Render thread.
class VNDenormalScope {
public:
    VNDenormalScope() noexcept;
    ~VNDenormalScope();
    VNDenormalScope(const VNDenormalScope&) = delete;
    VNDenormalScope& operator=(const VNDenormalScope&) = delete;

private:
    unsigned m_saved = 0;
};

class VNEffectAudioUnit : public VNAudioUnit {
public:
    VNEffectAudioUnit() = default;

    // Control thread. The provider first, then the float buffers (when the effect uses
    // them) and prepareRender; any failure undoes the rest and answers false.
    bool initialize() override;
    // Control thread. releaseRender and the float buffers, then the provider.
    void uninitialize() override;

    // Atomically replaces !bypassed with `bypassed`; the same value changes nothing.
    void setBypassed(bool bypassed);
    bool bypassed() const;

    // Normalised parameters by index. The base knows no index: false and 0.
    virtual bool setParameter(uint32_t index, float value);
    virtual float parameterValue(uint32_t index) const;
    virtual std::string name() const;

    // Keyed archiving: the base writes "Bypassed"; subclasses add their keys and call it.
    virtual void encode(Value::Dictionary& archive) const;
    // A new unit of this class, as its plain constructor makes it, with `archive`
    // applied (what the class does not archive keeps its default). Null when the
    // unit cannot be made.
    std::shared_ptr<VNEffectAudioUnit> decodedCopy(const Value::Dictionary& archive) const;
    // Archives this unit and decodes the archive into a new unit of the same class.
    std::shared_ptr<VNEffectAudioUnit> copy() const;

    // Largest sample magnitude an effect hands on; louder float output is clipped
    // here so that a mix of hostile parameters can never overflow downstream.
    static constexpr float kOutputCeiling = 1.0e4f;
    // Render thread: zeroes samples that are not finite or are denormal and clips to
    // `ceiling`. Answers false when a sample was not finite.
    static bool cleanSamples(float* samples, uint64_t frames, float ceiling = kOutputCeiling) noexcept;
    // Render thread: whether cleanSamples would change anything.
    static bool needsCleaning(const float* samples, uint64_t frames, float ceiling = kOutputCeiling) noexcept;
    // Render thread: `frames` floats into channel `channel` of `ioData`, a list in
    // `format` (of sample kind `kind`).
    static void writeChannel(const StreamDescription& format, VNSampleKind kind, AudioBufferList* ioData,
        uint32_t channel, const float* samples, uint64_t frames) noexcept;

protected:
    // A fresh unit of the receiver's own class from its plain constructor.
    virtual std::shared_ptr<VNEffectAudioUnit> makeFresh() const;
    // Applies a decoded archive to a fresh unit; the base reads "Bypassed".
    virtual void decode(const Value::Dictionary& archive);

    // Render thread: the bypassed render: the provider into the caller's buffers
    // (silence without a provider), float samples bounded as a mix and denormal ones
    // made 0; nothing else is changed.
    VNStatus renderBypassed(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept;

    // Control thread, from `initialize` once the provider is initialised and the float
    // buffers are sized: everything else the effect's render needs. False fails the
    // initialisation (releaseRender then runs).
    virtual bool prepareRender() { return true; }
    // Control thread: frees what prepareRender made; safe after a partial prepare.
    virtual void releaseRender() { }
    // Whether `initialize` sizes the float buffers below (the 3D reverb renders
    // through a mixer of its own and does not).
    virtual bool usesFloatIO() const { return true; }

    // Render thread: pulls `frames` from the provider and leaves them as float in
    // floatInput(c), bounded as a mix. Silence, a failed render or a NaN give zeros.
    // Answers whether the provider's audio was silent.
    bool pullFloatInput(uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept;
    // Render thread: cleans floatOutput (see the contract) and writes its first
    // `frames` frames into the caller's buffers in the output format.
    VNStatus writeFloatOutput(AudioBufferList* ioData, uint64_t frames) noexcept;
    // Render thread: what every float effect's render begins with. Renders bypassed
    // (or silence without a provider) and refuses what cannot be rendered (not
    // initialised, too many frames, buffers that do not fit the output format).
    // Answers true when the render is over, with its status in `status`.
    bool renderHandled(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags,
        VNStatus* status) noexcept;

    // Render thread: `count` processed channels into floatOutput: a mono output takes
    // their average, output channel c takes channel min(c, count - 1).
    void mapToOutput(const float* const* channels, uint32_t count, uint64_t frames) noexcept;

    float* floatInput(uint32_t channel) const { return m_floatInput.floats(channel); }
    float* floatOutput(uint32_t channel) const { return m_floatOutput.floats(channel); }
    uint32_t inputChannels() const { return m_inputChannels; }
    uint32_t outputChannels() const { return m_outputChannels; }

private:
    // Checks the provider's and the output's formats (taking the provider's when the
    // output has none) and sizes the float buffers for kVNMaximumFramesPerSlice frames.
    bool prepareFloatIO();
    void releaseFloatIO();

    std::atomic<int32_t> m_bypassed { 0 };

    VNBufferListStorage m_rawInput; // a provider block in its own format
    VNBufferListStorage m_floatInput; // provider channels as float
    VNBufferListStorage m_floatOutput; // output channels as float
    VNSampleKind m_inputKind = VNSampleKind::Unsupported;
    VNSampleKind m_outputKind = VNSampleKind::Unsupported;
    uint32_t m_inputChannels = 0;
    uint32_t m_outputChannels = 0;
};
