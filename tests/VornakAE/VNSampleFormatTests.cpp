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

// What no integer holds: NaN is silence, infinities clip to full scale.
TEST(VNSampleFormat, NaNBecomesSilenceAndOversClip)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = { nan, -nan, inf, -inf, 0.5f };
    struct Case {
        VNSampleKind kind;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        { VNSampleKind::Int8, { 0, 0, 127, -128, 64 } },
        { VNSampleKind::Int16, { 0, 0, 32767, -32768, 16384 } },
        { VNSampleKind::Fixed824, { 0, 0, 2147483520, -2147483648LL, 8388608 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const size_t bytes = VNSampleFormat::bytesPerSample(c.kind);
        std::vector<unsigned char> out(in.size() * bytes);
        VNSampleFormat::fromFloat(c.kind, in.data(), out.data(), 1, in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            int64_t value = 0;
            if (bytes == 1)
                value = int8_t(out[i]);
            else if (bytes == 2)
                value = [&] {
                    int16_t v;
                    std::memcpy(&v, &out[i * 2], 2);
                    return v;
                }();
            else
                value = [&] {
                    int32_t v;
                    std::memcpy(&v, &out[i * 4], 4);
                    return v;
                }();
            EXPECT_EQ(value, c.expected[i]) << "input " << in[i];
        }
    }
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
