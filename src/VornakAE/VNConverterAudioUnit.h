#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Converts its provider's audio to its own output description: sample rate (the
// SoX resampler), channel count and sample format (signed 8-bit, 16-bit, 8.24,
// float; interleaved or not).
//
// The provider is pulled in constant blocks of the first request's size, whatever
// the resampler asks for, so a graph behind a converter always renders the same
// cycle. At equal rates each request is one pull of its own size. Everything is
// set up in `initialize`, the resampler included, and run once with silence there
// so that it has made all its buffers: rendering allocates nothing, for any ratio
// (8000 Hz from 96000 Hz as well as the reverse).
//
// Channels: a mono source feeds every output channel; a mono output takes the
// average of the source's channels; otherwise channel i feeds channel i and extra
// output channels are silent.

#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"
#include "VNSampleFormat.h"

struct soxr;

class VNConverterAudioUnit : public VNAudioUnit {
public:
    VNConverterAudioUnit();
    ~VNConverterAudioUnit() override;

    bool initialize() override;
    // Restarts the provider's time stamp at sample time 0.
    bool start() override;
    void uninitialize() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    // Render thread: pulls one block of `frames` from the provider into `ioData`
    // (the provider's format), zeroed when the provider flags silence or fails.
    VNStatus renderInput(AudioBufferList* ioData, uint64_t frames, uint32_t channel, const AudioTimeStamp* timestamp,
        uint32_t* flags) noexcept;

    // Frames per provider pull once rendering began; 0 before.
    uint64_t frameSize() const { return m_frameSize; }

private:
    // Pulls one block and leaves it as float in m_sourceFloat's first m_middleChannels
    // buffers, from frame `at` on.
    void pullBlock(uint64_t frames, uint64_t at) noexcept;
    // Produces `frames` resampled frames into m_outputFloat, pulling blocks as
    // needed, after dropping what the warm-up still owes. Answers the frames made.
    uint64_t resample(uint64_t frames) noexcept;
    uint64_t produce(uint64_t frames) noexcept;
    void release();

    soxr* m_converterUnit = nullptr; // null at equal rates
    VNBufferListStorage m_cacheBuffer; // one block in the provider's format
    VNBufferListStorage m_sourceFloat; // the block as float, one buffer per source channel
    VNBufferListStorage m_outputFloat; // resampled float, one buffer per middle channel
    uint64_t m_frameSize = 0;
    uint64_t m_blockFrames = 0; // frames of the current block not yet handed to the resampler
    uint64_t m_blockOffset = 0; // where they start in m_sourceFloat
    uint64_t m_framesToDrop = 0; // resampled frames the warm-up still owes
    double m_inputPerOutput = 1;
    AudioTimeStamp m_timestamp;
    uint32_t* m_renderFlags = nullptr; // the flags of the render in progress

    VNSampleKind m_sourceKind = VNSampleKind::Unsupported;
    VNSampleKind m_outputKind = VNSampleKind::Unsupported;
    uint32_t m_sourceChannels = 0;
    uint32_t m_outputChannels = 0;
    uint32_t m_middleChannels = 0; // the channels that are resampled
};
