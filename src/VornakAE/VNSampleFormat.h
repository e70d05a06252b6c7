#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The linear PCM sample formats the engine carries (tracks in the session's format,
// the graph in float) and the conversions between them and 32-bit float.
// Conversions run on the render thread: no allocation, no branches per sample on
// the format, saturating on the way back to integers.

#include "AudioTypes.h"
#include "VNSampleRule.h"

#include <cstddef>
#include <cstdint>

enum class VNSampleKind : uint8_t {
    Unsupported,
    Int8, // signed 8-bit, -128 .. 127 for -1.0 .. 1.0
    Int16, // signed 16-bit
    Fixed824, // signed 8.24 fixed point in 32 bits
    Float32,
};

class VNSampleFormat {
public:
    // Packed native 32-bit float, non-interleaved: the graph's format.
    static StreamDescription floatFormat(double sampleRate, uint32_t channels);
    // The kind of a native-endian linear PCM description; Unsupported for anything else.
    static VNSampleKind kindOf(const StreamDescription& format);
    static uint32_t bytesPerSample(VNSampleKind kind);
    // Samples between two frames of one channel in a buffer: the channel count for
    // interleaved data, 1 for non-interleaved.
    static uint32_t sampleStride(const StreamDescription& format);
    // Buffers a list of this format carries: one per channel, or one when interleaved.
    static uint32_t bufferCount(const StreamDescription& format);

    // `frames` samples of one channel, starting at `source`, every `stride` samples,
    // into contiguous floats.
    static void toFloat(
        VNSampleKind kind, const void* source, uint32_t stride, float* destination, size_t frames) noexcept;
    // Contiguous floats into `frames` samples every `stride` samples from `destination`
    // (which may be `source` itself, and need not be aligned): a mix leaving float, so
    // bounded (VNSampleRule::bounded: NaN is silence, the bound clips) and, to an
    // integer kind, clipped to full scale.
    static void fromFloat(
        VNSampleKind kind, const float* source, void* destination, uint32_t stride, size_t frames) noexcept;

    // A mix's samples bounded where they lie (VNSampleRule::bounded). No allocation: the
    // render thread may call it.
    static void boundMix(float* samples, size_t count) noexcept;

    // The rule of VNSampleRule for what is read from outside, applied to buffers: corrupt
    // samples are NaN, the infinities and numbers beyond VNSampleRule::kLoudestSample.
    //
    // How many of `count` samples are corrupt.
    static uint64_t corruptSamples(const float* samples, size_t count) noexcept;
    static uint64_t corruptSamples(const double* samples, size_t count) noexcept;
    // Puts silence in place of every corrupt sample; how many there were. No allocation:
    // the render thread may call it.
    static uint64_t silenceCorrupt(float* samples, size_t count) noexcept;
    static uint64_t silenceCorrupt(double* samples, size_t count) noexcept;
    // The same for `count` samples of `kind` at any address (segment data is not aligned
    // to its samples); nothing for the integer kinds.
    static uint64_t silenceCorrupt(VNSampleKind kind, void* samples, size_t count) noexcept;
};
