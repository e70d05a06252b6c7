#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Mixes any number of providers into one float, non-interleaved output. Each
// provider is one input, in attach order, with its own volume, pan, enable switch
// and level meters; the output has a volume and meters of its own.
//
// Threads: attach, detach and the life cycle on the control thread while nothing
// renders; render on the render thread; parameter setters and level getters on the
// main thread at any time. Parameters and levels are atomics: a setter's value is
// picked up at the next cycle and ramped across it, so automation and faders move
// without zipper noise.
//
// Each input is converted from its own sample format (signed 8-bit, 16-bit, 8.24
// or float, non-interleaved) to float. A mono input is panned with constant power
// (unity at the hard side, -3 dB per side at centre); an input of two or more
// channels keeps its channels and pan acts as balance (unity at centre). Levels
// are in decibels, -120 for silence: average power smoothed over about 100 ms and
// peak hold falling 12 dB a second; "pre" is the input as it arrives, "post" after
// the input's volume. At most kVNMaximumFramesPerSlice frames per render.
//
// The output is a mix, bounded as one (VNSampleRule::bounded): inputs within the bound
// may add up beyond it, and the sum clips there rather than being taken for damage; a
// NaN an input made is silence. The output meters read it so bounded.

#include "VNBufferListStorage.h"
#include "VNGainCurve.h"
#include "VNMixSource.h"
#include "VNMixingAudioUnit.h"
#include "VNSampleFormat.h"

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

class VNMixerAudioUnit : public VNMixingAudioUnit {
public:
    VNMixerAudioUnit();
    ~VNMixerAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // Render thread: pulls input `input` into `ioData` and notes whether it was silent.
    VNStatus renderInput(AudioBufferList* ioData, uint64_t frames, uint32_t input, const AudioTimeStamp* timestamp,
        uint32_t* flags) noexcept;

    // Offline renders on several threads. Control thread, before initialize: each input
    // is mixed on its own into memory of its own (its share), and render adds the
    // shares in input order, which gives the very samples of the inputs mixed in turn
    // where each input adds once to each output channel (a mono input, or one channel
    // per output channel). The inputs take a few buffers of their own each.
    void setMixesInputsApart(bool apart) { m_mixesApart = apart; }
    bool mixesInputsApart() const { return m_mixesApart; }
    // Render thread, between cycles, for a mixer initialised to mix apart: whether the
    // next cycles do (false: their inputs are mixed straight into the output, as by a
    // mixer that never mixes apart; the samples are the same either way).
    void setMixesApartNow(bool apart) noexcept { m_apartNow = apart; }
    // Render threads, one per input and cycle, before the cycle's render (which mixes an
    // input no one prepared itself): pulls and mixes input `input` into its share for
    // the cycle render is called for next, with the mixer's own frames, time stamp and
    // flags. The thread owns what the input pulls meanwhile. Answers the pull's result,
    // which render then answers too.
    VNStatus prepareInput(size_t input, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept;
    // Render thread, once every input is prepared for a cycle of `frames`: whether the
    // shares may be summed ahead of render (none failed, and not all silent). Then
    // sumShares, on any threads,
    // each over frames of its own, adds them in input order into a sum that the cycle's
    // render hands out as its own adding would have made it.
    bool beginSummingShares(uint64_t frames) noexcept;
    void sumShares(uint64_t from, uint64_t to) noexcept;

    // Per input, by index in `providers`. Main thread, any time. Out-of-range indices
    // are ignored by setters; getters then answer 0.0 (isTrackMuted: false).
    void setVolume(float volume, size_t track);
    // Render thread, between cycles: the next cycle plays the input at `volume` from its
    // first frame, without the ramp (a sampler voice starting a note).
    void setVolumeAtOnce(float volume, size_t track) noexcept;
    float volumeOfTrack(size_t track) const;
    void setPan(float pan, size_t track);
    float panOfTrack(size_t track) const;
    // Control thread, while nothing renders: input `track` reads its volume (pan) from
    // `source`, which outlives the input, instead of its own, which setVolume (setPan)
    // then leaves unheard; null gives it back its own. The getters answer what it reads.
    void followVolume(size_t track, const std::atomic<float>* source);
    void followPan(size_t track, const std::atomic<float>* source);
    // Control thread, while nothing renders: input `track` takes its gains from `curve`
    // (for `channel` of the curve owner's signal) instead of its volume and pan; null
    // gives them back. The mixer's own output volume still applies.
    void setGainCurve(size_t track, VNGainCurve* curve, unsigned channel);
    // Control thread, while nothing renders: input `track` takes channel `channel` of
    // `source` instead of pulling its provider (which still starts and stops with the
    // mixer); null pulls the provider again. The input's format stays its provider's.
    void setMixSource(size_t track, VNMixSource* source, unsigned channel);
    void setTrack(size_t track, bool muted);
    bool isTrackMuted(size_t track) const;
    float preAveragePowerOfTrack(size_t track) const;
    float prePeakHoldLevelOfTrack(size_t track) const;
    float postAveragePowerOfTrack(size_t track) const;
    float postPeakHoldLevelOfTrack(size_t track) const;

    // Output.
    float volume() const;
    void setVolume(float volume);
    bool isMeteringEnabled() const;
    void setMeteringEnabled(bool enabled);
    float postAveragePowerLeft() const;
    float postAveragePowerRight() const;

    static constexpr float kSilenceDecibels = -120.0f;

    // The pan law of every input, for units that pan as the mixer does: an input of
    // `channels` channels at `pan` (-1..+1) into a stereo output.
    static void panGains(float pan, uint32_t channels, float& left, float& right);

protected:
    void didAttachProvider(size_t index) override;
    void didDetachProvider(size_t index) override;

private:
    struct Meter {
        // Render thread.
        void update(float meanSquare, float peak, float smoothing, float peakFall);
        // Main thread: the published levels in decibels.
        float averageDecibels() const;
        float peakDecibels() const;
        // Published linear (mean square, peak); the main thread takes the logarithms.
        std::atomic<float> publishedMeanSquare { 0.0f };
        std::atomic<float> publishedPeak { 0.0f };
        float meanSquare = 0;
        float peakHold = 0;
        void reset();
    };
    struct Apart;
    struct alignas(64) Input {
        // First what a cycle of an input fed by a source under a curve reads: one line.
        std::atomic<bool> enabled { true };
        bool curveOutputSet = false;
        float curveOutput = 1.0f; // the output volume applied to the curve last cycle
        VNGainCurve* curve = nullptr; // set while nothing renders
        unsigned curveChannel = 0;
        VNMixSource* source = nullptr; // set while nothing renders
        unsigned sourceChannel = 0;
        std::atomic<float> volume { 1.0f };
        std::atomic<float> pan { 0.0f };
        const std::atomic<float>* volumeRead = &volume; // its own or one it follows
        const std::atomic<float>* panRead = &pan;
        Meter pre;
        Meter post;
        // Render thread.
        VNSampleKind kind = VNSampleKind::Unsupported;
        uint32_t channels = 0;
        float gain[2] = { 0, 0 };
        bool gainsSet = false;
        float panned = std::numeric_limits<float>::quiet_NaN(); // the pan panGain was made for
        float panGain[2] = { 0, 0 };
        // Mixed apart: made at initialize.
        std::unique_ptr<Apart> apart;
    };
    // An input mixed apart: its scratch memory, its share of the cycle and the outcome.
    struct Apart {
        VNBufferListStorage raw;
        VNBufferListStorage floats;
        VNBufferListStorage curve;
        VNBufferListStorage share; // one buffer per output channel
        VNStatus status = 0;
        bool silent = true;
        bool ready = false; // prepared for the cycle render mixes next
    };
    // What every input of a cycle mixes with.
    struct Cycle {
        uint32_t outChannels = 0;
        bool metering = false;
        float smoothing = 0, peakFall = 0;
        float outputVolume = 1;
    };
    Cycle cycleOf(uint64_t frames, uint32_t outChannels) const noexcept;
    // The memory one input mixes with: the mixer's own, or an input's mixed apart.
    struct Scratch {
        const VNBufferListStorage& raw; // the input as its provider renders it
        const VNBufferListStorage& floats; // the same converted to float
        const VNBufferListStorage& curve; // a curve input's left and right gains with the output volume
    };
    // Pulls input `index` and mixes it into `out`; `silent` tells whether it was left out
    // (disabled) or silent in this cycle.
    VNStatus mixInputOfCycle(size_t index, const Scratch& scratch, float* const* out, const Cycle& cycle,
        uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags, bool& silent) noexcept;

    float levelOf(size_t track, const Meter Input::*meter, bool peak) const;
    // Mixes `channels` float channels of an input.
    void mixInput(Input& input, const float* const* channel, uint32_t channels, float* const* out, uint32_t outChannels,
        uint64_t frames, const Cycle& cycle, const VNBufferListStorage& curveScratch) noexcept;
    // The meters of an input that was silent this cycle.
    void meterSilence(Input& input, float smoothing, float peakFall) noexcept;
    // The input's meters: before and after `volume`.
    void meterInput(Input& input, const float* const* channel, uint32_t channels, uint64_t frames, float volume,
        float smoothing, float peakFall) noexcept;
    // Fetches the first kVNMixStateBytes of an input's source and curve into the cache.
    static void prefetchState(const Input& input) noexcept;
    // The output volume across this cycle for an input under a curve: from what the last
    // cycle applied (this one's for a first cycle) to this one's, zero when not finite.
    struct OutputRamp {
        float from, to;
    };
    static OutputRamp curveOutputRamp(const Input& input, float outputVolume) noexcept;
    // Mixes the samples a source handed over as they lie (steadySamples) under its
    // curve's constant gains into a stereo output, converting as it adds; false, with
    // nothing mixed, where it cannot be done exactly so (a format other than signed
    // 16-bit, gains moving in this cycle, another output layout).
    bool mixSteady(Input& input, const void* samples, VNSampleKind kind, float* const* out, uint32_t outChannels,
        uint64_t frames, float outputVolume) noexcept;
    // Mixes `channels` float channels of an input whose gains come from its curve;
    // answers the level after volume for the meters.
    float mixCurveInput(Input& input, const float* const* channel, uint32_t channels, float* const* out,
        uint32_t outChannels, uint64_t frames, float outputVolume, const VNBufferListStorage& curveScratch) noexcept;

    std::vector<std::unique_ptr<Input>> m_inputs;
    bool m_inputIsSilence = false;
    bool m_mixesApart = false; // set while nothing renders
    bool m_apartNow = true; // the render thread's
    bool mixesApartNow() const noexcept { return m_mixesApart && m_apartNow; }
    // Mixed apart: the shares summed ahead for the next render, its frames (0: none) and
    // whether every share was silent.
    VNBufferListStorage m_sum;
    uint64_t m_summedFrames = 0;

    // Fixed at initialize.
    size_t m_activeInputs = 0;
    VNBufferListStorage m_rawScratch; // an input's samples as its provider renders them
    VNBufferListStorage m_floatScratch; // the same converted to float
    VNBufferListStorage m_curveScratch; // a curve input's left and right gains with the output volume

    std::atomic<float> m_volume { 1.0f };
    std::atomic<bool> m_metering { false };
    Meter m_outputMeters[2];
};
