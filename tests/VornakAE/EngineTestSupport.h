#pragma once

// Units and helpers shared by the engine tests: sources with signals that make
// faults visible, and a pull that runs under the real-time guard.

#include "RealtimeGuard.h"
#include "VNAudioUnit.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace EngineTest {

inline StreamDescription floatFormat(double rate, uint32_t channels)
{
    return VNSampleFormat::floatFormat(rate, channels);
}

// Signed integer or 8.24 non-interleaved formats, as tracks use them.
inline StreamDescription integerFormat(double rate, uint32_t channels, uint32_t bits, uint32_t fractionBits = 0)
{
    StreamDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved
        | (fractionBits << kLinearPCMFormatFlagsSampleFractionShift);
    d.bytesPerPacket = d.bytesPerFrame = bits / 8;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = bits;
    return d;
}

// Owns the sample memory of a caller's buffer list.
struct Buffers {
    Buffers(uint32_t channels, uint64_t frames, uint32_t bytesPerSample = 4)
        : memory(channels, std::vector<uint8_t>(frames * bytesPerSample + 64))
    {
        list.numberBuffers = channels;
        for (uint32_t c = 0; c < channels; ++c)
            list.buffers[c] = { 1, uint32_t(frames * bytesPerSample), memory[c].data() };
    }
    // Points the buffers back at our memory and sets the byte size, as a caller does before a pull.
    void reset(uint64_t frames, uint32_t bytesPerSample = 4)
    {
        for (uint32_t c = 0; c < list.numberBuffers; ++c)
            list.buffers[c] = { 1, uint32_t(frames * bytesPerSample), memory[c].data() };
    }
    const float* channel(uint32_t c) const { return static_cast<const float*>(list.buffers[c].data); }
    std::vector<std::vector<uint8_t>> memory;
    AudioBufferList list;
};

// A float source whose sample n of channel c is `value(c, n)`; counts its renders.
class SignalSource : public VNAudioUnit {
public:
    enum class Signal { Staircase, DC, Sine };
    // The staircase: sample n of channel c is n (wrapping every kStaircaseSpan frames)
    // plus c times the span, so every channel's samples are their own, and all of them
    // lie within what a recording holds (VNSampleRule) with eight channels.
    static constexpr uint64_t kStaircaseSpan = 100000;
    SignalSource(uint32_t channels, double rate = 48000, Signal signal = Signal::Staircase)
        : m_signal(signal)
    {
        auto format = floatFormat(rate, channels);
        setOutputStreamFormat(&format);
        levels.assign(channels, 0.0f);
    }
    float value(uint32_t channel, uint64_t n) const
    {
        switch (m_signal) {
        case Signal::Staircase:
            return float(n % kStaircaseSpan) + float(kStaircaseSpan) * float(channel);
        case Signal::DC:
            return levels[channel];
        case Signal::Sine:
            return float(std::sin(2.0 * M_PI * frequency * double(n) / outputStreamFormat()->sampleRate));
        }
        return 0;
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        ++renders;
        lastFrames = frames;
        if (silent) {
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
            position += frames;
            return 0;
        }
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            float* out = handsOutPointers ? ownMemory(c, frames) : static_cast<float*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = value(c, position + i);
            if (handsOutPointers)
                io->buffers[c].data = out;
        }
        position += frames;
        return status;
    }
    float* ownMemory(uint32_t channel, uint64_t frames)
    {
        // Sized before the guard is on (see prepareOwnMemory); never grows while rendering.
        (void)frames;
        return m_own[channel].data();
    }
    void prepareOwnMemory(uint64_t frames)
    {
        m_own.assign(outputStreamFormat()->channelsPerFrame, std::vector<float>(frames));
    }

    std::vector<float> levels;
    double frequency = 1000;
    uint64_t position = 0;
    uint64_t renders = 0;
    uint64_t lastFrames = 0;
    bool silent = false;
    bool handsOutPointers = false;
    VNStatus status = 0;

private:
    Signal m_signal;
    std::vector<std::vector<float>> m_own;
};

// The frame counts every render-path test runs through.
inline std::vector<uint64_t> frameCounts()
{
    std::vector<uint64_t> counts { 1, 64, 256, 512, 4096 };
    std::mt19937 random(1234);
    std::uniform_int_distribution<uint64_t> pick(2, 4095);
    for (int i = 0; i < 3; ++i)
        counts.push_back(pick(random));
    return counts;
}

// Pulls `unit` once under the real-time guard and fails the test on any violation.
inline VNStatus guardedPull(
    VNAudioUnit& unit, AudioBufferList* io, uint64_t frames, uint32_t* flags, const AudioTimeStamp* timestamp = nullptr)
{
    AudioTimeStamp zero;
    VNStatus status;
    uint64_t violations;
    {
        RealtimeGuard guard;
        status = VNAudioUnit::pull(unit, io, frames, timestamp ? timestamp : &zero, flags);
        violations = guard.violations();
    }
    EXPECT_EQ(violations, 0u) << "allocation, free or lock while rendering " << frames << " frames";
    return status;
}

} // namespace EngineTest

namespace EngineTest {

// A source in any format whose every sample of channel c is the raw value `raw[c]`
// (an int8, int16, 8.24 or float bit pattern, stored in the low bytes).
class ConstantSource : public VNAudioUnit {
public:
    ConstantSource(const StreamDescription& format, std::vector<int64_t> rawPerChannel)
        : raw(std::move(rawPerChannel))
    {
        setOutputStreamFormat(&format);
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        ++renders;
        if (silent) {
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
            return 0;
        }
        const uint32_t bytes = outputStreamFormat()->bitsPerChannel / 8;
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            auto* out = static_cast<uint8_t*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                std::memcpy(out + i * bytes, &raw[c], bytes); // little endian: the low bytes
        }
        return 0;
    }
    std::vector<int64_t> raw;
    uint64_t renders = 0;
    bool silent = false;
};

inline int64_t floatBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

} // namespace EngineTest
