#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Segment files keep their samples 46 bytes into a mapping, so converters must take
// samples at any address. The sanitizer build fails on a misaligned typed access.
TEST(VNSampleFormat, ConvertsSamplesAtUnalignedAddressesBothWays)
{
    struct Case {
        VNSampleKind kind;
        float value;
    };
    const Case cases[] = {
        { VNSampleKind::Int8, -0.5f },
        { VNSampleKind::Int16, 0.25f },
        { VNSampleKind::Fixed824, -0.75f },
        { VNSampleKind::Float32, 0.125f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const size_t bytes = VNSampleFormat::bytesPerSample(c.kind);
        const size_t frames = 16;
        std::vector<unsigned char> storage(frames * bytes * 2 + 8, 0);
        unsigned char* misaligned = storage.data() + 3;
        std::vector<float> in(frames, c.value), out(frames, 0.0f);

        for (uint32_t stride : { 1u, 2u }) {
            VNSampleFormat::fromFloat(c.kind, in.data(), misaligned, stride, frames);
            VNSampleFormat::toFloat(c.kind, misaligned, stride, out.data(), frames);
            for (size_t i = 0; i < frames; ++i)
                ASSERT_FLOAT_EQ(out[i], c.value) << "frame " << i << " stride " << stride;
        }
    }
}

// The one rule at its edges: the bound itself and everything within is a sample, the
// next float beyond it, 1e30, the infinities and NaN are not. Each counting and
// silencing form (float, double, and samples of a kind at an odd address) agrees.
TEST(VNSampleFormat, CorruptSamplesAreThoseBeyondTheBoundOrNotNumbers)
{
    const float bound = VNSampleRule::kLoudestSample;
    const float beyond = std::nextafter(bound, HUGE_VALF);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_FLOAT_EQ(20.0f * std::log10(bound), 120.0f) << "+120 dBFS";
    const std::vector<float> in = { 0.25f, bound, -bound, 1e5f, -beyond, beyond, 1e30f, -1e30f, inf, -inf, nan, 0.0f };
    const std::vector<float> kept = { 0.25f, bound, -bound, 1e5f, 0, 0, 0, 0, 0, 0, 0, 0.0f };
    constexpr uint64_t kCorrupt = 7;

    EXPECT_EQ(VNSampleFormat::corruptSamples(in.data(), in.size()), kCorrupt);
    std::vector<float> floats = in;
    EXPECT_EQ(VNSampleFormat::silenceCorrupt(floats.data(), floats.size()), kCorrupt);
    EXPECT_EQ(floats, kept);

    std::vector<double> doubles(in.begin(), in.end());
    doubles.push_back(double(bound) * (1 + 1e-12)); // beyond the bound, though it rounds to it as a float
    EXPECT_EQ(VNSampleFormat::corruptSamples(doubles.data(), doubles.size()), kCorrupt + 1);
    EXPECT_EQ(VNSampleFormat::silenceCorrupt(doubles.data(), doubles.size()), kCorrupt + 1);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(doubles[i], double(kept[i])) << i;

    std::vector<unsigned char> storage(in.size() * sizeof(float) + 3);
    std::memcpy(storage.data() + 3, in.data(), in.size() * sizeof(float));
    EXPECT_EQ(VNSampleFormat::silenceCorrupt(VNSampleKind::Float32, storage.data() + 3, in.size()), kCorrupt);
    std::memcpy(floats.data(), storage.data() + 3, in.size() * sizeof(float));
    EXPECT_EQ(floats, kept);
    EXPECT_EQ(VNSampleFormat::silenceCorrupt(VNSampleKind::Int16, storage.data(), 4), 0u)
        << "integers always hold sound";
}

// A mix leaving float is bounded, never taken for damage: NaN (of either sign) is
// silence; the infinities, 1e30 and anything past the bound clip at the bound in float
// and at full scale in the integer kinds, as a sample within the bound beyond full scale
// does. boundMix does in place what the conversion to float does.
TEST(VNSampleFormat, AMixLeavingFloatIsBoundedAndClipsToFullScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float bound = VNSampleRule::kLoudestSample;
    const float beyond = std::nextafter(bound, HUGE_VALF);
    const std::vector<float> in = { nan, -nan, inf, -inf, 1e30f, -beyond, bound, 2e6f, -2.0f, 0.5f };
    const std::vector<float> bounded = { 0, 0, bound, -bound, bound, -bound, bound, bound, -2.0f, 0.5f };
    struct Case {
        VNSampleKind kind;
        int64_t top, bottom, two, half; // full scale of each sign, -2.0 and 0.5
    };
    const Case cases[] = {
        { VNSampleKind::Int8, 127, -128, -128, 64 },
        { VNSampleKind::Int16, 32767, -32768, -32768, 16384 },
        { VNSampleKind::Fixed824, 2147483520, -2147483648LL, -33554432, 8388608 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const std::vector<int64_t> expected = { 0, 0, c.top, c.bottom, c.top, c.bottom, c.top, c.top, c.two, c.half };
        const size_t bytes = VNSampleFormat::bytesPerSample(c.kind);
        std::vector<unsigned char> out(in.size() * bytes);
        VNSampleFormat::fromFloat(c.kind, in.data(), out.data(), 1, in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            int64_t value = 0;
            if (bytes == 1) {
                value = int8_t(out[i]);
            } else if (bytes == 2) {
                int16_t v;
                std::memcpy(&v, &out[i * 2], 2);
                value = v;
            } else {
                int32_t v;
                std::memcpy(&v, &out[i * 4], 4);
                value = v;
            }
            EXPECT_EQ(value, expected[i]) << "input " << in[i];
        }
    }

    // Float, at an odd address with a stride, and in place.
    std::vector<unsigned char> storage(in.size() * 2 * sizeof(float) + 3);
    VNSampleFormat::fromFloat(VNSampleKind::Float32, in.data(), storage.data() + 3, 2, in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        float v;
        std::memcpy(&v, storage.data() + 3 + i * 2 * sizeof(float), sizeof v);
        EXPECT_EQ(v, bounded[i]) << "input " << in[i];
    }
    std::vector<float> inPlace = in;
    VNSampleFormat::fromFloat(VNSampleKind::Float32, inPlace.data(), inPlace.data(), 1, inPlace.size());
    EXPECT_EQ(inPlace, bounded);
    std::vector<float> mix = in;
    VNSampleFormat::boundMix(mix.data(), mix.size());
    EXPECT_EQ(mix, bounded);
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(VNSampleRule::bounded(double(in[i])), double(bounded[i])) << "input " << in[i] << " as a double";
}

// The integer formats round as lrint does in the default mode (to nearest, ties to even):
// every half step of both ranges, where ties lie, and values between them.
TEST(VNSampleFormat, IntegersRoundToNearestEvenLikeLrint)
{
    struct Case {
        VNSampleKind kind;
        float scale;
        int32_t lowest, highest;
    };
    for (const Case& c :
        { Case { VNSampleKind::Int8, 128.0f, -128, 127 }, Case { VNSampleKind::Int16, 32768.0f, -32768, 32767 } }) {
        SCOPED_TRACE(int(c.kind));
        std::vector<float> in;
        for (int32_t half = 2 * c.lowest - 4; half <= 2 * c.highest + 4; ++half)
            for (float nudge : { 0.0f, 0.1f, -0.1f, 0.49f })
                in.push_back((float(half) / 2.0f + nudge) / c.scale);
        in.push_back(-0.0f);
        in.push_back(1e-30f);
        const size_t bytes = VNSampleFormat::bytesPerSample(c.kind);
        std::vector<unsigned char> out(in.size() * bytes);
        VNSampleFormat::fromFloat(c.kind, in.data(), out.data(), 1, in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            int32_t value;
            if (bytes == 1) {
                value = int8_t(out[i]);
            } else {
                int16_t v;
                std::memcpy(&v, &out[i * 2], 2);
                value = v;
            }
            const long expected = std::clamp(std::lrint(in[i] * c.scale), long(c.lowest), long(c.highest));
            ASSERT_EQ(value, expected) << "input " << in[i] * c.scale;
        }
    }
}
