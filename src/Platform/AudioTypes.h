#pragma once

// Plain descriptions of linear PCM shared by the model and the engine. Field order
// and flag values are those stored by the rest of the audio world, so a description
// read from a session file or handed to a unit means the same everywhere.

#include <cstddef>
#include <cstdint>

constexpr uint32_t fourCharCode(const char (&c)[5])
{
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8)
        | uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");

enum : uint32_t {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kAudioFormatFlagIsNonMixable = 1u << 6,
    kLinearPCMFormatFlagsSampleFractionShift = 7,
    kLinearPCMFormatFlagsSampleFractionMask = 0x3Fu << kLinearPCMFormatFlagsSampleFractionShift,
    // Signed 8.24 fixed point, non-interleaved: the engine's canonical integer format.
    kAudioFormatFlagsFixed824 = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked
        | kAudioFormatFlagIsNonInterleaved | (24u << kLinearPCMFormatFlagsSampleFractionShift),
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
};

struct StreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    bool isFloat() const { return formatFlags & kAudioFormatFlagIsFloat; }
    bool isNonInterleaved() const { return formatFlags & kAudioFormatFlagIsNonInterleaved; }
    uint32_t fractionBits() const
    {
        return (formatFlags & kLinearPCMFormatFlagsSampleFractionMask) >> kLinearPCMFormatFlagsSampleFractionShift;
    }
    bool operator==(const StreamDescription&) const = default;
};

struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// A list of buffers, one per channel for non-interleaved data. The capacity is fixed
// so that a list can live on the render thread's stack.
struct AudioBufferList {
    static constexpr uint32_t kMaxBuffers = 8;
    uint32_t numberBuffers = 0;
    AudioBuffer buffers[kMaxBuffers];
};

enum : uint32_t {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSMPTETimeValid = 1u << 4,
};

struct SMPTETime {
    int16_t subframes = 0;
    int16_t subframeDivisor = 0;
    uint32_t counter = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    int16_t hours = 0;
    int16_t minutes = 0;
    int16_t seconds = 0;
    int16_t frames = 0;
};

struct AudioTimeStamp {
    double sampleTime = 0;
    uint64_t hostTime = 0;
    double rateScalar = 0;
    uint64_t wordClockTime = 0;
    SMPTETime smpteTime;
    uint32_t flags = 0;
    uint32_t reserved = 0;
};

// Render action flags passed with every pull.
enum : uint32_t {
    kAudioUnitRenderAction_PreRender = 1u << 2,
    kAudioUnitRenderAction_PostRender = 1u << 3,
    kAudioUnitRenderAction_OutputIsSilence = 1u << 4,
};
