/*
 * Classifies linear PCM stream descriptions and converts one channel of samples between those
 * kinds and contiguous 32-bit float. kindOf accepts only native-endian signed integer or 32-bit
 * float descriptions whose frame size matches their bit depth. Each converter switches on the kind
 * once per call and then runs a loop templated on the sample type. Every load and store goes
 * through memcpy, so neither side needs alignment. The way back to integers bounds each sample,
 * clips it to full scale and rounds it to nearest, and the corrupt-sample helpers count or zero
 * what VNSampleRule::isCorrupt rejects.
 */
#include "VNSampleFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

StreamDescription VNSampleFormat::floatFormat(double sampleRate, uint32_t channels)
{
    StreamDescription format;
    format.sampleRate = sampleRate;
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    // Each non-interleaved buffer holds one channel, so a frame in a buffer is a single 4-byte
    // float.
    format.bytesPerPacket = format.bytesPerFrame = 4;
    format.framesPerPacket = 1;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    return format;
}

VNSampleKind VNSampleFormat::kindOf(const StreamDescription& format)
{
    if (format.formatID != kAudioFormatLinearPCM || (format.formatFlags & kAudioFormatFlagIsBigEndian)
        || format.channelsPerFrame == 0)
        return VNSampleKind::Unsupported;
    // A non-interleaved buffer holds one channel, so a frame there is one sample, while an
    // interleaved frame holds every channel. Example: 16-bit stereo needs bytesPerFrame 2 * 2 = 4
    // interleaved and 2 non-interleaved.
    const uint32_t frameBytes = format.bitsPerChannel / 8 * (format.isNonInterleaved() ? 1 : format.channelsPerFrame);
    if (format.bytesPerFrame != frameBytes)
        return VNSampleKind::Unsupported;
    // Float is checked before the signed-integer flag, so only the 32-bit width passes and 64-bit
    // float is Unsupported.
    if (format.isFloat())
        return format.bitsPerChannel == 32 ? VNSampleKind::Float32 : VNSampleKind::Unsupported;
    if (!(format.formatFlags & kAudioFormatFlagIsSignedInteger))
        return VNSampleKind::Unsupported;
    switch (format.bitsPerChannel) {
    case 8:
        return format.fractionBits() == 0 ? VNSampleKind::Int8 : VNSampleKind::Unsupported;
    case 16:
        return format.fractionBits() == 0 ? VNSampleKind::Int16 : VNSampleKind::Unsupported;
    case 32:
        // A 32-bit integer is accepted only as 8.24 fixed point with 24 fraction bits; plain
        // 32-bit integers are Unsupported.
        return format.fractionBits() == 24 ? VNSampleKind::Fixed824 : VNSampleKind::Unsupported;
    default:
        return VNSampleKind::Unsupported;
    }
}

uint32_t VNSampleFormat::bytesPerSample(VNSampleKind kind)
{
    switch (kind) {
    case VNSampleKind::Int8:
        return 1;
    case VNSampleKind::Int16:
        return 2;
    case VNSampleKind::Fixed824:
    case VNSampleKind::Float32:
        return 4;
    case VNSampleKind::Unsupported:
        break;
    }
    // Unsupported has no size, so a caller multiplying by this gets zero bytes.
    return 0;
}

uint32_t VNSampleFormat::sampleStride(const StreamDescription& format)
{
    // The max keeps the stride at 1 or more when an interleaved description claims zero channels,
    // so a loop stepping by it always advances.
    return format.isNonInterleaved() ? 1 : std::max(format.channelsPerFrame, 1u);
}

uint32_t VNSampleFormat::bufferCount(const StreamDescription& format)
{
    // Interleaved data is one buffer whatever the channel count. A non-interleaved description
    // with zero channels gives zero buffers.
    return format.isNonInterleaved() ? format.channelsPerFrame : 1;
}

namespace {

// Samples are loaded and stored through memcpy: segment files put their data 46 bytes
// into a mapping, so wider samples are often not aligned to their size.
template <typename Sample> inline Sample loadSample(const unsigned char* at) noexcept
{
    Sample value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename Sample> inline void storeSample(unsigned char* at, Sample value) noexcept
{
    std::memcpy(at, &value, sizeof value);
}

// Multiplies each integer by the reciprocal of full scale. Example for int16: 16384 times 1/32768
// gives 0.5, and -32768 gives exactly -1.0.
template <typename Sample>
void integerToFloat(const void* source, uint32_t stride, float* __restrict destination, size_t frames, float scale)
{
    const auto* in = static_cast<const unsigned char*>(source);
    if (stride == 1) {
        // The common case (one buffer per channel) with a step the compiler can vectorise.
        for (size_t i = 0; i < frames; ++i)
            destination[i] = float(loadSample<Sample>(in + i * sizeof(Sample))) * scale;
        return;
    }
    const size_t step = size_t(stride) * sizeof(Sample);
    for (size_t i = 0; i < frames; ++i)
        destination[i] = float(loadSample<Sample>(in + i * step)) * scale;
}

template <typename Sample>
void floatToInteger(const float* __restrict source, void* destination, uint32_t stride, size_t frames, float scale,
    float lowest, float highest)
{
    auto* out = static_cast<unsigned char*>(destination);
    const size_t step = size_t(stride) * sizeof(Sample);
    for (size_t i = 0; i < frames; ++i) {
        // A mix leaving float: bounded (NaN is silence), then clipped to full scale, so the
        // conversion to integer is always defined.
        float v = VNSampleRule::bounded(source[i]) * scale;
        // The upper clip is one step below positive full scale, so for Int8 an input of 1.0 (128
        // after scaling) becomes 127 rather than wrapping to -128.
        v = v < highest ? v : highest;
        v = v > lowest ? v : lowest;
        if constexpr (sizeof(Sample) <= 2) {
            // lrint's rounding (to nearest, ties to even) without its call per sample: at
            // 1.5 * 2^23 a float has no fraction bits, so the sum is rounded there, and
            // taking the shift back is exact. Holds for |v| below 2^22.
            constexpr float kShift = 12582912.0f;
            // Example: 2.5 + 12582912 rounds to the even 12582914, and subtracting the shift gives
            // 2, as lrint would.
            storeSample<Sample>(out + i * step, Sample(int32_t((v + kShift) - kShift)));
        } else {
            // Fixed824 values reach about 2^31, far past the 2^22 the shift trick holds for, so
            // lrint rounds them; the clip above keeps its result inside int32.
            storeSample<Sample>(out + i * step, Sample(std::lrint(v)));
        }
    }
}

} // namespace

void VNSampleFormat::toFloat(
    VNSampleKind kind, const void* source, uint32_t stride, float* destination, size_t frames) noexcept
{
    switch (kind) {
    case VNSampleKind::Int8:
        integerToFloat<int8_t>(source, stride, destination, frames, 1.0f / 128.0f);
        return;
    case VNSampleKind::Int16:
        integerToFloat<int16_t>(source, stride, destination, frames, 1.0f / 32768.0f);
        return;
    case VNSampleKind::Fixed824:
        integerToFloat<int32_t>(source, stride, destination, frames, 1.0f / 16777216.0f);
        return;
    case VNSampleKind::Float32:
        // Contiguous floats need only a copy, skipped when converting in place. memcpy also copes
        // with a misaligned source.
        if (stride == 1) {
            if (source != destination)
                std::memcpy(destination, source, frames * sizeof(float));
        } else {
            const auto* in = static_cast<const unsigned char*>(source);
            for (size_t i = 0; i < frames; ++i)
                destination[i] = loadSample<float>(in + i * size_t(stride) * sizeof(float));
        }
        return;
    case VNSampleKind::Unsupported:
        // An unsupported kind yields silence rather than leaving the destination as it was.
        std::fill(destination, destination + frames, 0.0f);
        return;
    }
}

void VNSampleFormat::fromFloat(
    VNSampleKind kind, const float* source, void* destination, uint32_t stride, size_t frames) noexcept
{
    switch (kind) {
    case VNSampleKind::Int8:
        floatToInteger<int8_t>(source, destination, stride, frames, 128.0f, -128.0f, 127.0f);
        return;
    case VNSampleKind::Int16:
        floatToInteger<int16_t>(source, destination, stride, frames, 32768.0f, -32768.0f, 32767.0f);
        return;
    case VNSampleKind::Fixed824:
        // The largest float below 2^31 keeps lrint inside the 32-bit range.
        floatToInteger<int32_t>(source, destination, stride, frames, 16777216.0f, -2147483648.0f, 2147483520.0f);
        return;
    case VNSampleKind::Float32: {
        // The destination may be the source (the same samples, bounded in place) and
        // need not be aligned to floats.
        auto* out = static_cast<unsigned char*>(destination);
        const size_t step = size_t(stride) * sizeof(float);
        for (size_t i = 0; i < frames; ++i)
            storeSample<float>(out + i * step, VNSampleRule::bounded(source[i]));
        return;
    }
    case VNSampleKind::Unsupported:
        // Nothing is written for an unsupported kind, so the destination keeps its earlier bytes.
        return;
    }
}

void VNSampleFormat::boundMix(float* samples, size_t count) noexcept
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = VNSampleRule::bounded(samples[i]);
}

namespace {

template <typename Sample> uint64_t countCorrupt(const Sample* samples, size_t count) noexcept
{
    uint64_t found = 0;
    for (size_t i = 0; i < count; ++i)
        found += VNSampleRule::isCorrupt(samples[i]);
    return found;
}

template <typename Sample> uint64_t silenceEachCorrupt(Sample* samples, size_t count) noexcept
{
    uint64_t found = 0;
    for (size_t i = 0; i < count; ++i)
        if (VNSampleRule::isCorrupt(samples[i])) {
            samples[i] = 0;
            ++found;
        }
    return found;
}

} // namespace

uint64_t VNSampleFormat::corruptSamples(const float* samples, size_t count) noexcept
{
    return countCorrupt(samples, count);
}

uint64_t VNSampleFormat::corruptSamples(const double* samples, size_t count) noexcept
{
    return countCorrupt(samples, count);
}

uint64_t VNSampleFormat::silenceCorrupt(float* samples, size_t count) noexcept
{
    return silenceEachCorrupt(samples, count);
}

uint64_t VNSampleFormat::silenceCorrupt(double* samples, size_t count) noexcept
{
    return silenceEachCorrupt(samples, count);
}

// Only float data can hold NaN or the infinities, so integer kinds report none and are left
// untouched. The samples are taken as contiguous floats and read and written through memcpy, since
// segment data may be misaligned.
uint64_t VNSampleFormat::silenceCorrupt(VNSampleKind kind, void* samples, size_t count) noexcept
{
    if (kind != VNSampleKind::Float32)
        return 0;
    auto* at = static_cast<unsigned char*>(samples);
    uint64_t found = 0;
    for (size_t i = 0; i < count; ++i, at += sizeof(float))
        if (VNSampleRule::isCorrupt(loadSample<float>(at))) {
            storeSample<float>(at, 0.0f);
            ++found;
        }
    return found;
}
