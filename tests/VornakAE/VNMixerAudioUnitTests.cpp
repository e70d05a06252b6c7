#include "EngineTestSupport.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

using namespace EngineTest;

namespace {

constexpr float kCentre = 0.70710678f; // cos(pi/4): -3 dB

std::shared_ptr<VNMixerAudioUnit> makeMixer(uint32_t outputChannels = 2, double rate = 48000)
{
    auto mixer = std::make_shared<VNMixerAudioUnit>();
    auto format = floatFormat(rate, outputChannels);
    mixer->setOutputStreamFormat(&format);
    return mixer;
}

// Renders `frames` and checks every output frame against the expected levels.
void expectLevels(VNMixerAudioUnit& mixer, uint64_t frames, std::vector<float> expected, float tolerance = 1e-6f)
{
    Buffers out(uint32_t(expected.size()), frames);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(mixer, &out.list, frames, &flags), 0);
    EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
    for (uint32_t c = 0; c < expected.size(); ++c)
        for (uint64_t i = 0; i < frames; ++i)
            ASSERT_NEAR(out.channel(c)[i], expected[c], tolerance)
                << "channel " << c << " frame " << i << " of " << frames;
}

TEST(VNMixerAudioUnit, ConvertsEverySampleFormatAtItsInput)
{
    struct Case {
        const char* name;
        StreamDescription format;
        int64_t raw;
        float expected;
    };
    const Case cases[] = {
        { "int8 -128", integerFormat(48000, 1, 8), -128, -1.0f },
        { "int8 64", integerFormat(48000, 1, 8), 64, 0.5f },
        { "int16 16384", integerFormat(48000, 1, 16), 16384, 0.5f },
        { "int16 -32768", integerFormat(48000, 1, 16), -32768, -1.0f },
        { "8.24 1<<23", integerFormat(48000, 1, 32, 24), 1 << 23, 0.5f },
        { "8.24 -(1<<24)", integerFormat(48000, 1, 32, 24), -(int64_t(1) << 24), -1.0f },
        { "float 0.25", floatFormat(48000, 1), floatBits(0.25f), 0.25f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mixer = makeMixer();
        ASSERT_TRUE(mixer->attach(std::make_shared<ConstantSource>(c.format, std::vector<int64_t> { c.raw })));
        ASSERT_TRUE(mixer->initialize());
        mixer->setPan(-1.0f, 0); // hard left: unity on the left, nothing on the right
        for (uint64_t frames : frameCounts())
            expectLevels(*mixer, frames, { c.expected, 0.0f });
    }
}

TEST(VNMixerAudioUnit, RoutesPansAndKeepsChannelOrder)
{
    auto mixer = makeMixer();
    auto mono = floatFormat(48000, 1);
    mixer->attach(std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.1f) }));
    mixer->attach(std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.2f) }));
    mixer->attach(std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.4f) }));
    mixer->attach(std::make_shared<ConstantSource>(
        floatFormat(48000, 2), std::vector<int64_t> { floatBits(0.03f), floatBits(0.06f) }));
    ASSERT_TRUE(mixer->initialize());
    mixer->setPan(-1.0f, 0);
    mixer->setPan(1.0f, 1);
    mixer->setVolume(0.5f, 2); // centre: -3 dB on each side
    // Input 3 is stereo at centre: its channels pass unchanged, left to left.
    for (uint64_t frames : frameCounts())
        expectLevels(*mixer, frames, { 0.1f + 0.4f * 0.5f * kCentre + 0.03f, 0.2f + 0.4f * 0.5f * kCentre + 0.06f });

    // Balance of the stereo input and the output volume.
    mixer->setPan(1.0f, 3);
    mixer->setVolume(0.5f);
    {
        Buffers rampCycle(2, 512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*mixer, &rampCycle.list, 512, &flags), 0);
    }
    for (uint64_t frames : frameCounts())
        expectLevels(*mixer, frames, { 0.5f * (0.1f + 0.2f * kCentre), 0.5f * (0.2f + 0.2f * kCentre + 0.06f) });
    EXPECT_EQ(mixer->volume(), 0.5f);
    EXPECT_EQ(mixer->panOfTrack(1), 1.0f);
    EXPECT_EQ(mixer->volumeOfTrack(2), 0.5f);
}

// The output is a mix, bounded as one: inputs each within the bound add up beyond it
// and clip there, never to silence (the sum is loud, not damaged); a sum of floats that
// overflows clips too; a NaN an input made is silence, not full scale.
TEST(VNMixerAudioUnit, ASumBeyondTheBoundClipsThereAndANaNIsSilence)
{
    const float bound = VNSampleRule::kLoudestSample;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float first, second, expected;
    } cases[] = {
        { "two inputs within the bound", 9e5f, 9e5f, bound },
        { "below it, negative", -9e5f, -6e5f, -bound },
        { "cancelling", 9e5f, -9e5f, 0.0f },
        { "within it", 4e5f, 5e5f, 9e5f },
        { "overflowing float", -3e38f, -3e38f, -bound },
        { "a NaN", nan, 0.25f, 0.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mixer = makeMixer();
        for (float level : { c.first, c.second })
            ASSERT_TRUE(mixer->attach(
                std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(level) })));
        ASSERT_TRUE(mixer->initialize());
        mixer->setPan(-1.0f, 0);
        mixer->setPan(-1.0f, 1);
        for (uint64_t frames : frameCounts())
            expectLevels(*mixer, frames, { c.expected, 0.0f }, 0.0f);
    }
}

TEST(VNMixerAudioUnit, AVolumeChangeRampsAcrossOneCycle)
{
    auto mixer = makeMixer(1);
    mixer->attach(std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(1.0f) }));
    ASSERT_TRUE(mixer->initialize());
    expectLevels(*mixer, 256, { 1.0f });
    mixer->setVolume(0.0f, 0);
    Buffers out(1, 256);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 256, &flags), 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_NEAR(out.channel(0)[i], 1.0f - float(i) / 256.0f, 1e-5f) << i; // no step: no click
    expectLevels(*mixer, 256, { 0.0f });
}

TEST(VNMixerAudioUnit, ADisabledInputIsNotPulledAndSilenceIsFlaggedOnlyWhenAllAreSilent)
{
    auto mixer = makeMixer();
    auto mono = floatFormat(48000, 1);
    auto a = std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.5f) });
    auto b = std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.25f) });
    mixer->attach(a);
    mixer->attach(b);
    ASSERT_TRUE(mixer->initialize());
    mixer->setTrack(1, true);
    EXPECT_TRUE(mixer->isTrackMuted(1));
    EXPECT_FALSE(mixer->isTrackMuted(0));
    EXPECT_FALSE(mixer->isTrackMuted(7));
    expectLevels(*mixer, 64, { 0.5f * kCentre, 0.5f * kCentre });
    EXPECT_EQ(b->renders, 0u);
    EXPECT_EQ(a->renders, 1u);

    a->silent = true;
    Buffers out(2, 64);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);

    mixer->setTrack(1, false); // one live input clears the flag, and it starts at its settings
    expectLevels(*mixer, 64, { 0.25f * kCentre, 0.25f * kCentre });
}

// An input given a mix source plays the source's samples in place of pulling its
// provider, at its own volume and pan, and is silent when the source says so.
TEST(VNMixerAudioUnit, AnInputWithAMixSourceTakesItsSamplesWithoutPullingItsProvider)
{
    struct Source : VNMixSource {
        bool renderFloat(unsigned channel, float* out, uint64_t frames) noexcept override
        {
            lastChannel = channel;
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = float(i) / 64.0f;
            return !silent;
        }
        unsigned lastChannel = 9;
        bool silent = false;
    } source;
    auto mixer = makeMixer();
    auto mono = floatFormat(48000, 1);
    auto provider = std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.5f) });
    mixer->attach(provider);
    ASSERT_TRUE(mixer->initialize());
    mixer->setMixSource(0, &source, 1);
    mixer->setPan(-1.0f, 0);
    Buffers out(2, 64);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_EQ(provider->renders, 0u);
    EXPECT_EQ(source.lastChannel, 1u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(out.channel(0)[i], float(i) / 64.0f) << i;
        ASSERT_EQ(out.channel(1)[i], 0.0f) << i;
    }
    source.silent = true;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    mixer->setMixSource(0, nullptr, 0); // the provider again
    expectLevels(*mixer, 64, { 0.5f, 0.0f });
    EXPECT_EQ(provider->renders, 1u);
}

// A session with nothing to monitor mixes silence; its graph starts like any other, so
// that nothing takes it for a failure to retry.
TEST(VNMixerAudioUnit, WithoutProvidersStartsAndRendersSilence)
{
    auto mixer = makeMixer();
    ASSERT_TRUE(mixer->initialize());
    EXPECT_TRUE(mixer->start());
    EXPECT_TRUE(mixer->running());
    Buffers out(2, 64);
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    mixer->stop();
    EXPECT_FALSE(mixer->running());
}

TEST(VNMixerAudioUnit, AFailedInitializeLeavesItUninitialised)
{
    // A 24-bit packed input is not a format of the engine.
    StreamDescription packed24 = integerFormat(48000, 1, 24);
    packed24.bytesPerFrame = packed24.bytesPerPacket = 3;
    auto mixer = makeMixer();
    mixer->attach(std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { 0 }));
    mixer->attach(std::make_shared<ConstantSource>(packed24, std::vector<int64_t> { 0 }));
    EXPECT_FALSE(mixer->initialize());
    EXPECT_FALSE(mixer->initialized());
    EXPECT_FALSE(mixer->initialize()); // and a second try fails again rather than answering YES

    // An input at another rate would play at the wrong pitch.
    auto other = makeMixer();
    other->attach(std::make_shared<ConstantSource>(floatFormat(44100, 1), std::vector<int64_t> { 0 }));
    EXPECT_FALSE(other->initialize());
    EXPECT_FALSE(other->initialized());

    // An uninitialised mixer refuses to render rather than reading unprepared state.
    Buffers out(2, 64);
    uint32_t flags = 0;
    EXPECT_NE(VNAudioUnit::pull(*other, &out.list, 64, nullptr, &flags), 0);
}

TEST(VNMixerAudioUnit, RefusesMoreThanTheMaximumFramesPerSlice)
{
    auto mixer = makeMixer();
    mixer->attach(std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { 0 }));
    ASSERT_TRUE(mixer->initialize());
    Buffers out(2, 4097);
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(*mixer, &out.list, 4097, &flags), kVNAudioUnitErr_TooManyFramesToProcess);
}

TEST(VNMixerAudioUnit, MetersShowAverageAndPeakOfAFullScaleSine)
{
    auto mixer = makeMixer();
    auto sine = std::make_shared<SignalSource>(1, 48000, SignalSource::Signal::Sine);
    mixer->attach(sine);
    EXPECT_EQ(mixer->preAveragePowerOfTrack(0), VNMixerAudioUnit::kSilenceDecibels); // before initialise: silence
    EXPECT_EQ(mixer->postAveragePowerLeft(), VNMixerAudioUnit::kSilenceDecibels);
    EXPECT_EQ(mixer->preAveragePowerOfTrack(5), 0.0f); // no such input
    ASSERT_TRUE(mixer->initialize());
    mixer->setMeteringEnabled(true);
    EXPECT_TRUE(mixer->isMeteringEnabled());
    mixer->setVolume(0.5f, 0);
    for (int cycle = 0; cycle < 200; ++cycle) { // two seconds of 480-frame cycles
        Buffers out(2, 480);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*mixer, &out.list, 480, &flags), 0);
    }
    EXPECT_NEAR(mixer->preAveragePowerOfTrack(0), -3.01f, 0.05f);
    EXPECT_NEAR(mixer->prePeakHoldLevelOfTrack(0), 0.0f, 0.01f);
    EXPECT_NEAR(mixer->postAveragePowerOfTrack(0), -3.01f - 6.02f, 0.05f);
    EXPECT_NEAR(mixer->postPeakHoldLevelOfTrack(0), -6.02f, 0.01f);
    // The output: half the amplitude, then -3 dB of the centre pan on each side.
    EXPECT_NEAR(mixer->postAveragePowerLeft(), -3.01f - 6.02f - 3.01f, 0.05f);
    EXPECT_NEAR(mixer->postAveragePowerRight(), -3.01f - 6.02f - 3.01f, 0.05f);

    // Silence lets the meters fall.
    sine->silent = true;
    for (int cycle = 0; cycle < 200; ++cycle) {
        Buffers out(2, 480);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*mixer, &out.list, 480, &flags), 0);
    }
    EXPECT_LT(mixer->preAveragePowerOfTrack(0), -60.0f);
    EXPECT_LT(mixer->prePeakHoldLevelOfTrack(0), -20.0f);
}

TEST(VNMixerAudioUnit, TheSameUnitAttachedTwiceIsTwoInputs)
{
    auto mixer = makeMixer(1);
    auto source = std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(0.25f) });
    EXPECT_TRUE(mixer->attach(source));
    EXPECT_TRUE(mixer->attach(source));
    EXPECT_EQ(mixer->providers().size(), 2u);
    ASSERT_TRUE(mixer->initialize());
    expectLevels(*mixer, 64, { 0.5f });
    EXPECT_EQ(source->renders, 2u);
    mixer->uninitialize();
    mixer->detach(source.get()); // every identical entry goes
    EXPECT_TRUE(mixer->providers().empty());
    EXPECT_EQ(source->client(), nullptr);
}

TEST(VNMixerAudioUnit, ParametersChangeFromTheMainThreadWhileRendering)
{
    auto mixer = makeMixer();
    for (int i = 0; i < 8; ++i)
        mixer->attach(std::make_shared<SignalSource>(1, 48000, SignalSource::Signal::Sine));
    ASSERT_TRUE(mixer->initialize());
    mixer->setMeteringEnabled(true);
    std::atomic<bool> done { false };
    std::thread render([&] {
        Buffers out(2, 256);
        RealtimeGuard guard;
        while (!done) {
            uint32_t flags = 0;
            out.reset(256);
            VNAudioUnit::pull(*mixer, &out.list, 256, nullptr, &flags);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (!std::isfinite(out.channel(c)[i]) || std::fabs(out.channel(c)[i]) > 8.0f)
                        ADD_FAILURE() << "sample out of range";
        }
        EXPECT_EQ(guard.violations(), 0u);
    });
    for (int step = 0; step < 20000; ++step) {
        const size_t track = size_t(step % 8);
        mixer->setVolume(float(step % 100) / 100.0f, track);
        mixer->setPan(float(step % 21) / 10.0f - 1.0f, track);
        mixer->setTrack(track, step % 7 == 0);
        (void)mixer->postPeakHoldLevelOfTrack(track);
    }
    done = true;
    render.join();
}

} // namespace

// Detaching an input from an initialised mixer leaves it rendering the inputs that
// remain, not reading past the end of its lists.
TEST(VNMixerAudioUnit, AnInputDetachedAfterInitializeIsNoLongerRendered)
{
    auto mixer = makeMixer();
    auto mono = floatFormat(48000, 1);
    auto a = std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.5f) });
    auto b = std::make_shared<ConstantSource>(mono, std::vector<int64_t> { floatBits(0.25f) });
    mixer->attach(a);
    mixer->attach(b);
    ASSERT_TRUE(mixer->initialize());
    mixer->detach(a.get());
    ASSERT_EQ(mixer->providers().size(), 1u);
    expectLevels(*mixer, 64, { 0.25f * kCentre, 0.25f * kCentre });
    EXPECT_EQ(a->renders, 0u);
    mixer->detach(b.get());
    Buffers out(2, 64);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
}
