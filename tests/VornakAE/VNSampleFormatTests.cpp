#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <cstring>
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
        {VNSampleKind::Int8, -0.5f},
        {VNSampleKind::Int16, 0.25f},
        {VNSampleKind::Fixed824, -0.75f},
        {VNSampleKind::Float32, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const size_t bytes = VNSampleFormat::bytesPerSample(c.kind);
        const size_t frames = 16;
        std::vector<unsigned char> storage(frames * bytes * 2 + 8, 0);
        unsigned char* misaligned = storage.data() + 3;
        std::vector<float> in(frames, c.value), out(frames, 0.0f);

        for (uint32_t stride : {1u, 2u}) {
            VNSampleFormat::fromFloat(c.kind, in.data(), misaligned, stride, frames);
            VNSampleFormat::toFloat(c.kind, misaligned, stride, out.data(), frames);
            for (size_t i = 0; i < frames; ++i)
                ASSERT_FLOAT_EQ(out[i], c.value) << "frame " << i << " stride " << stride;
        }
    }
}
