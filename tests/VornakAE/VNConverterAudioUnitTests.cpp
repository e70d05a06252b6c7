/*
 * Tests for the converter unit, each driving it through the makeConverter helper and pulling
 * output from test sources. Equal-rate streams are checked for one provider pull per request, and
 * all four sample formats are converted into each other. Further tests cover channel mapping and
 * interleaving, provider silence, and sine fidelity across rate pairs, including a
 * sample-for-sample match against a directly driven soxr resampler. The order the converter needs
 * is: set the output format, attach a source, initialize, then start. Initialize is where an
 * unconvertible format is refused.
 */
#include "EngineTestSupport.h"
#include "VNConverterAudioUnit.h"

#include <gtest/gtest.h>

#include <soxr.h>

using namespace EngineTest;

namespace {

// Uses EXPECT rather than ASSERT because ASSERT macros only work in functions returning void. The
// output format is set before initialize, which is the step that accepts or refuses it.
std::shared_ptr<VNConverterAudioUnit> makeConverter(
    const std::shared_ptr<VNAudioUnit>& source, const StreamDescription& output)
{
    auto converter = std::make_shared<VNConverterAudioUnit>();
    converter->setOutputStreamFormat(&output);
    EXPECT_TRUE(converter->attach(source));
    EXPECT_TRUE(converter->initialize());
    EXPECT_TRUE(converter->start());
    return converter;
}

TEST(VNConverterAudioUnit, AtEqualRatesTheStaircasePassesExactlyOnePullPerRequest)
{
    // Source and output share 48 kHz and two float channels, so no resampling takes place.
    auto source = std::make_shared<SignalSource>(2, 48000);
    auto converter = makeConverter(source, floatFormat(48000, 2));
    // expected is the absolute frame index of the next request's first frame across all rounds and
    // sizes; requests counts pulls so far.
    uint64_t expected = 0, requests = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint64_t frames : frameCounts()) {
            Buffers out(2, frames);
            // The request starts with the silence bit set, yet the samples checked below must
            // still be the source's.
            uint32_t flags = kAudioUnitRenderAction_OutputIsSilence;
            ASSERT_EQ(guardedPull(*converter, &out.list, frames, &flags), 0);
            // Each request must cause exactly one source render, of exactly the requested size.
            EXPECT_EQ(source->renders, ++requests);
            EXPECT_EQ(source->lastFrames, frames);
            for (uint64_t i = 0; i < frames; ++i) {
                // Exact equality: at equal rates the samples pass through bit for bit and continue
                // across request boundaries.
                ASSERT_EQ(out.channel(0)[i], source->value(0, expected + i));
                ASSERT_EQ(out.channel(1)[i], source->value(1, expected + i));
            }
            expected += frames;
        }
    }
}

TEST(VNConverterAudioUnit, ConvertsEverySampleFormatBothWays)
{
    struct Case {
        const char* name;
        StreamDescription format;
        // Each raw value is 0.5 of full scale: 64 = 0.5 × 128 for int8, 16384 = 0.5 × 32768 for
        // int16, and 1 << 23 = 0.5 × 2^24 for 8.24.
        int64_t raw; // the format's sample for 0.5
    };
    const Case cases[] = {
        { "int8", integerFormat(48000, 1, 8), 64 },
        { "int16", integerFormat(48000, 1, 16), 16384 },
        { "8.24", integerFormat(48000, 1, 32, 24), 1 << 23 },
        { "float", floatFormat(48000, 1), floatBits(0.5f) },
    };
    // Every input format meets every output format, identity pairs included, giving 16
    // conversions.
    for (const auto& in : cases) {
        for (const auto& out : cases) {
            SCOPED_TRACE(std::string(in.name) + " to " + out.name);
            auto source = std::make_shared<ConstantSource>(in.format, std::vector<int64_t> { in.raw });
            auto converter = makeConverter(source, out.format);
            // Bytes per sample: 1 for int8, 2 for int16, 4 for 8.24 and float.
            const uint32_t bytes = out.format.bitsPerChannel / 8;
            Buffers buffers(1, 256, bytes);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*converter, &buffers.list, 256, &flags), 0);
            int64_t value = 0;
            // Reads the last of the 256 samples, at byte offset 255 × bytes.
            std::memcpy(&value, static_cast<uint8_t*>(buffers.list.buffers[0].data) + 255 * bytes, bytes);
            // Only the 8- and 16-bit outputs are sign-extended; 32-bit outputs are compared as raw
            // bit patterns. For example, an int8 sample of -64 reads as 192, and 192 − 256 gives
            // back -64.
            if (bytes < 8 && out.format.bitsPerChannel < 32 && (value >> (bytes * 8 - 1)) & 1)
                value -= int64_t(1) << (bytes * 8); // sign-extend
            EXPECT_EQ(value, out.raw);
        }
    }
    // Full scale saturates instead of wrapping.
    auto loud = std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(1.5f) });
    auto converter = makeConverter(loud, integerFormat(48000, 1, 16));
    Buffers buffers(1, 16, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*converter, &buffers.list, 16, &flags), 0);
    EXPECT_EQ(static_cast<int16_t*>(buffers.list.buffers[0].data)[3], 32767);
}

TEST(VNConverterAudioUnit, MapsChannelsAndWritesInterleavedOutput)
{
    auto stereo = std::make_shared<ConstantSource>(
        floatFormat(48000, 2), std::vector<int64_t> { floatBits(0.25f), floatBits(0.75f) });
    // Stereo 0.25 and 0.75 down to mono must give their average, 0.5.
    auto toMono = makeConverter(stereo, floatFormat(48000, 1));
    Buffers mono(1, 64);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*toMono, &mono.list, 64, &flags), 0);
    EXPECT_FLOAT_EQ(mono.channel(0)[10], 0.5f);

    auto single = std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(0.5f) });
    StreamDescription interleaved = integerFormat(48000, 2, 16);
    // Clearing the non-interleaved flag puts both channels in one buffer. A frame is then 2
    // channels × 2 bytes = 4 bytes.
    interleaved.formatFlags &= ~uint32_t(kAudioFormatFlagIsNonInterleaved);
    interleaved.bytesPerFrame = interleaved.bytesPerPacket = 4;
    auto toStereo = makeConverter(single, interleaved);
    // A single buffer holds 64 frames of 4 bytes each.
    Buffers frames(1, 64, 4);
    ASSERT_EQ(guardedPull(*toStereo, &frames.list, 64, &flags), 0);
    const auto* samples = static_cast<const int16_t*>(frames.list.buffers[0].data);
    // 64 frames × 2 channels = 128 int16 samples; the mono 0.5 is copied to both sides as 16384.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(samples[i], 16384) << i;
}

TEST(VNConverterAudioUnit, ProviderSilenceBecomesZerosAndTheFlagStaysBehind)
{
    auto source = std::make_shared<SignalSource>(1, 44100);
    source->silent = true;
    // Covers both the pass-through path (44100) and the resampling path (44100 to 48000) with the
    // same silent source.
    for (double rate : { 44100.0, 48000.0 }) {
        auto converter = makeConverter(source, floatFormat(rate, 1));
        Buffers out(1, 512);
        // Prefilling with 7.0 proves the converter wrote zeros rather than leaving the buffer
        // alone.
        std::fill(
            reinterpret_cast<float*>(out.memory[0].data()), reinterpret_cast<float*>(out.memory[0].data()) + 512, 7.0f);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*converter, &out.list, 512, &flags), 0);
        // The converter writes real zeros but does not pass the provider's silence flag on to its
        // caller.
        EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(out.channel(0)[i], 0.0f);
        // Frees the source so that the next iteration's converter can attach to it.
        converter->detach(source.get());
    }
}

// from is the source's sample rate and to is the converter's output rate.
struct RateCase {
    double from;
    double to;
};

// A 1 kHz sine through the resampler: the same frequency and level come out, with
// no jump between samples, whatever the request sizes; the provider is always
// pulled in blocks of the first request's size; nothing is allocated.
class ConverterRates : public testing::TestWithParam<RateCase> { };

TEST_P(ConverterRates, ASineKeepsItsFrequencyWithoutDiscontinuity)
{
    const auto [from, to] = GetParam();
    for (bool varying : { false, true }) {
        SCOPED_TRACE(varying ? "cycles of varying size" : "512-frame cycles");
        auto source = std::make_shared<SignalSource>(1, from, SignalSource::Signal::Sine);
        auto converter = makeConverter(source, floatFormat(to, 1));
        std::vector<float> output;
        // The varying run cycles through frameCounts(); the steady run always asks for 512 frames.
        const std::vector<uint64_t> sizes = varying ? frameCounts() : std::vector<uint64_t> { 512 };
        size_t next = 0;
        // to frames of output equal one second at the output rate.
        while (output.size() < size_t(to)) { // one second
            const uint64_t frames = sizes[next++ % sizes.size()];
            Buffers out(1, frames);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*converter, &out.list, frames, &flags), 0);
            output.insert(output.end(), out.channel(0), out.channel(0) + frames);
            // However the request sizes vary, the provider is always asked for the converter's
            // fixed frameSize().
            ASSERT_EQ(source->lastFrames, converter->frameSize());
        }
        // Past the filter's start-up: count rising zero crossings and check the level.
        const size_t skip = size_t(to / 50);
        size_t crossings = 0;
        double sumSquares = 0;
        float largestStep = 0;
        for (size_t i = skip + 1; i < size_t(to); ++i) {
            if (output[i - 1] < 0 && output[i] >= 0)
                ++crossings;
            sumSquares += double(output[i]) * output[i];
            largestStep = std::max(largestStep, std::fabs(output[i] - output[i - 1]));
        }
        // Length in seconds of the analysed stretch, used to scale the expected crossing count.
        const double seconds = double(size_t(to) - skip - 1) / to;
        // A 1 kHz sine has 1000 rising zero crossings per second; a drift of up to 2 is allowed.
        EXPECT_NEAR(double(crossings), 1000.0 * seconds, 2.0);
        // The RMS of a unit-amplitude sine is 1/√2, so a matching level shows no gain or loss
        // through the resampler.
        EXPECT_NEAR(std::sqrt(sumSquares / double(size_t(to) - skip - 1)), M_SQRT1_2, 0.01);
        // A 1 kHz sine moves at most 2*pi*1000/rate between samples.
        EXPECT_LT(largestStep, 2.0 * M_PI * 1000.0 / to * 1.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ConverterRates,
    testing::Values(RateCase { 44100, 48000 }, RateCase { 48000, 44100 }, RateCase { 48000, 8000 },
        RateCase { 96000, 8000 }, RateCase { 8000, 96000 }, RateCase { 44100, 22050 }),
    [](const testing::TestParamInfo<RateCase>& info) {
        // Test names read like 44100to48000.
        return std::to_string(int(info.param.from)) + "to" + std::to_string(int(info.param.to));
    });

// The warmed-up converter makes the stream a fresh resampler makes of the same
// input: no extra latency, no lost start.
TEST_P(ConverterRates, MatchesTheResamplerDrivenDirectly)
{
    const auto [from, to] = GetParam();
    auto source = std::make_shared<SignalSource>(1, from, SignalSource::Signal::Sine);
    source->frequency = 997;
    auto converter = makeConverter(source, floatFormat(to, 1));
    std::vector<float> ours;
    while (ours.size() < 8192) {
        Buffers out(1, 512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*converter, &out.list, 512, &flags), 0);
        ours.insert(ours.end(), out.channel(0), out.channel(0) + 512);
    }

    // SOXR_FLOAT32_S is split-channel float on both sides, with high quality and a single thread.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // The error out-parameter is null, so creation errors are not reported here.
    soxr_t direct = soxr_create(from, to, 1, nullptr, &io, &quality, &runtime);
    SignalSource reference(1, from, SignalSource::Signal::Sine);
    // The reference source uses the same frequency and rate, so both resamplers see identical
    // input.
    reference.frequency = 997;
    std::vector<float> theirs(ours.size());
    std::vector<float> block(512);
    size_t made = 0;
    uint64_t next = 0;
    // Feeds 512-frame input blocks the way the converter's provider is pulled, until the output
    // matches ours in length.
    while (made < theirs.size()) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = reference.value(0, next + i);
        next += block.size();
        const float* in[1] = { block.data() };
        size_t offset = 0;
        // soxr_process may consume only part of a block; the loop advances the input pointer by
        // used and the output by done until the block is spent or the output is full.
        while (offset < block.size() && made < theirs.size()) {
            float* out[1] = { theirs.data() + made };
            size_t used = 0, done = 0;
            soxr_process(direct, in, block.size() - offset, &used, out, theirs.size() - made, &done);
            in[0] += used;
            offset += used;
            made += done;
        }
    }
    soxr_delete(direct);
    // A fresh resampler eases in over its first frames; from then on the two agree
    // frame for frame, so nothing was delayed or lost.
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(ours[i], theirs[i], i < 64 ? 1e-2f : 1e-5f) << "frame " << i;
}

TEST(VNConverterAudioUnit, RefusesFormatsItCannotConvertAndStaysUninitialised)
{
    auto source = std::make_shared<SignalSource>(1);
    auto converter = std::make_shared<VNConverterAudioUnit>();
    // Packed 24-bit (3 bytes per frame) is the format the converter cannot produce.
    StreamDescription packed24 = integerFormat(48000, 1, 24);
    packed24.bytesPerFrame = packed24.bytesPerPacket = 3;
    converter->setOutputStreamFormat(&packed24);
    // Attaching still succeeds; only initialize refuses the format.
    ASSERT_TRUE(converter->attach(source));
    EXPECT_FALSE(converter->initialize());
    EXPECT_FALSE(converter->initialized());
    Buffers out(1, 64);
    uint32_t flags = 0;
    // Calls pull directly, with no timestamp, and expects the uninitialized error status instead
    // of any rendering.
    EXPECT_EQ(VNAudioUnit::pull(*converter, &out.list, 64, nullptr, &flags), kVNAudioUnitErr_Uninitialized);
}

} // namespace
