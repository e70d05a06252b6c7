/*
 * Tests for the delay unit. They cover how normalised parameters map to stored values, how tempo
 * rescales the echo spacing, and that echoes land exactly on their taps while the ring wraps
 * mid-block. Further tests check the two-second spacing cap, that a new delay clears the line,
 * behaviour when bypassed or without a provider, which settings a copy keeps, and that hostile
 * input never produces non-finite or subnormal samples. Most tests attach an impulse or signal
 * source, then initialize and start, and compare the whole render from renderAll against an
 * expected buffer built in the test.
 */
#include "EffectTestSupport.h"
#include "VNDelayAudioUnit.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace EngineTest;

namespace {

TEST(VNDelayAudioUnit, NormalisedParametersFollowTheirTable)
{
    struct Case {
        uint32_t index;
        float value;
        float readBack;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { 0, 0.0f, 0.1f },
        { 0, 0.75f, 0.75f },
        { 0, nan, 0.1f },
        { 0, 3.0f, 1.0f },
        { 1, 0.1f, 0.2f },
        { 1, 0.25f, 0.2f },
        { 1, 0.4f, 0.4f },
        { 1, 0.6f, 0.6f },
        { 1, 0.8f, 0.8f },
        { 1, 1.0f, 1.0f },
        { 1, nan, 0.2f },
        { 2, 0.5f, 0.5f },
        { 2, -1.0f, 0.0f },
        { 2, nan, 0.0f },
        { 3, 0.7f, 0.7f },
        { 3, 2.0f, 1.0f },
        { 4, 0.9f, 0.9f },
        { 4, 1e9f, 1.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " value " << c.value);
        VNDelayAudioUnit delay;
        EXPECT_TRUE(delay.setParameter(c.index, c.value));
        EXPECT_NEAR(delay.parameterValue(c.index), c.readBack, 1e-6);
    }
    // A fresh unit's defaults: delay 1.0, one reflection, gain 1, pan 0.4, feedback 0.3.
    VNDelayAudioUnit delay;
    EXPECT_NEAR(delay.delay(), 1.0, 1e-9);
    EXPECT_EQ(delay.reflections(), 1u);
    EXPECT_EQ(delay.gain(), 1.0f);
    EXPECT_EQ(delay.pan(), 0.4f);
    EXPECT_EQ(delay.feedback(), 0.3f);
    delay.setParameter(0, 0.75f);
    // delay() is twice the normalised parameter: 0.75 gives 1.5.
    EXPECT_NEAR(delay.delay(), 1.5, 1e-6);
    // Index 5 is out of range: it cannot be set and reads as 0.
    EXPECT_FALSE(delay.setParameter(5, 1.0f));
    EXPECT_EQ(delay.parameterValue(5), 0.0f);
}

TEST(VNDelayAudioUnit, TheTempoScalesTheStoredSpacingAtTheNextDelay)
{
    struct Case {
        float tempo;
        double spacing;
    };
    // Stored spacing is delay × tempo / 60: 1.0 at 120 gives 2.0, at 60 gives 1.0, and at 240
    // gives 4.0.
    for (const Case c : { Case { 120, 2.0 }, Case { 60, 1.0 }, Case { 240, 4.0 } }) {
        VNDelayAudioUnit delay;
        delay.setTempo(c.tempo);
        delay.setDelay(1.0);
        EXPECT_NEAR(delay.storedSpacing(), c.spacing, 1e-6) << c.tempo;
        EXPECT_NEAR(delay.delay(), 1.0, 1e-6);
    }
    VNDelayAudioUnit delay; // made without a tempo: 2.0 s
    delay.setTempo(100);
    // Changing the tempo keeps the stored 2.0 s spacing and recomputes delay() from it: 2.0 × 60 /
    // 100 = 1.2, which reads as parameter 0.6.
    EXPECT_NEAR(delay.storedSpacing(), 2.0, 1e-9);
    EXPECT_NEAR(delay.delay(), 1.2, 1e-6);
    EXPECT_NEAR(delay.parameterValue(0), 0.6f, 1e-6);
    // Non-positive and infinite tempos leave the tempo at 100.
    delay.setTempo(-5); // ignored
    delay.setTempo(std::numeric_limits<float>::infinity());
    EXPECT_EQ(delay.tempo(), 100.0f);
}

// Echoes for 1..5 reflections: exactly tap x spacing behind each impulse, at
// gain x feedback^tap, panned +, -, +, ...; no dry signal. 30 s at 8 kHz in blocks that
// do not divide the line, so the 12 s ring wraps twice mid-block.
TEST(VNDelayAudioUnit, EchoesStayExactlyOnTheirTapsAcrossTheRingsWrap)
{
    constexpr double kRate = 8000;
    // 30 s at 8 kHz is 240000 frames. Blocks of 331 frames and impulses every 32017 frames,
    // starting at 101, keep the ring wraps away from block edges.
    constexpr uint64_t kTotal = 30 * 8000, kBlock = 331, kPeriod = 4 * 8000 + 17, kOffset = 101;
    struct Format {
        const char* name;
        StreamDescription format;
        float tolerance;
    };
    const Format formats[] = {
        { "stereo float", floatFormat(kRate, 2), 1e-6f },
        { "mono 16-bit", integerFormat(kRate, 1, 16), 2.0f / 32768 },
    };
    for (const Format& f : formats) {
        for (uint32_t reflections = 1; reflections <= 5; ++reflections) {
            SCOPED_TRACE(testing::Message() << f.name << ", " << reflections << " reflections");
            const uint32_t channels = f.format.channelsPerFrame;
            const float height = 0.5f;
            auto source = std::make_shared<ImpulseTrain>(f.format, kPeriod, kOffset, height);
            auto delay = std::make_shared<VNDelayAudioUnit>();
            // With no tempo set, a delay of 0.25 gives a 0.5 s spacing, which is 4000 frames at 8
            // kHz.
            delay->setDelay(0.25); // a 0.5 s spacing: 4000 frames
            delay->setReflections(reflections);
            delay->setFeedback(0.5f);
            delay->setGain(0.8f);
            delay->setPan(0.6f);
            ASSERT_TRUE(delay->attach(source));
            ASSERT_TRUE(delay->initialize());
            ASSERT_TRUE(delay->start());
            const auto out = renderAll(*delay, channels, kTotal, kBlock);

            constexpr uint64_t kSpacing = 4000;
            // Builds the reference: each impulse adds its echoes only, never the dry impulse.
            std::vector<std::vector<float>> expected(channels, std::vector<float>(kTotal, 0.0f));
            for (uint64_t n = 0; n < kTotal; ++n) {
                if (!source->isImpulse(n))
                    continue;
                // Starts at the gain, then halves for each tap: 0.4, 0.2, 0.1, and so on. With
                // height 0.5, the first echo is 0.5 × 0.4 = 0.2.
                float level = 0.8f;
                for (uint32_t tap = 1; tap <= reflections; ++tap) {
                    level *= 0.5f;
                    const uint64_t at = n + tap * kSpacing;
                    // Later taps only land further out, so the first one past the end ends the
                    // loop.
                    if (at >= kTotal)
                        break;
                    float left = 1, right = 1;
                    if (channels == 2)
                        VNMixerAudioUnit::panGains(tap % 2 ? 0.6f : -0.6f, 2, left, right);
                    // Accumulates, so echoes that coincided would add up.
                    expected[0][at] += height * level * left;
                    if (channels == 2)
                        expected[1][at] += height * level * right;
                }
            }
            // Every differing sample is counted, but only the first five are reported.
            uint64_t mismatches = 0;
            for (uint32_t c = 0; c < channels; ++c)
                for (uint64_t n = 0; n < kTotal; ++n)
                    if (std::fabs(out[c][n] - expected[c][n]) > f.tolerance && mismatches++ < 5)
                        ADD_FAILURE() << "channel " << c << " frame " << n << ": " << out[c][n] << ", expected "
                                      << expected[c][n];
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

TEST(VNDelayAudioUnit, TheLongestSpacingIsTwoSecondsWhateverTheTempo)
{
    constexpr double kRate = 8000;
    // With a period of 1,000,000 frames there is a single impulse, at frame 10.
    auto source = std::make_shared<ImpulseTrain>(floatFormat(kRate, 1), 1000000, 10);
    auto delay = std::make_shared<VNDelayAudioUnit>();
    delay->setTempo(240);
    // At tempo 240 this stores 4.0 s, yet the echoes below are 2 s (16000 frames) apart.
    delay->setDelay(1.0); // stored as 4.0 s
    delay->setFeedback(1.0f);
    delay->setReflections(2);
    ASSERT_TRUE(delay->attach(source));
    ASSERT_TRUE(delay->initialize());
    ASSERT_TRUE(delay->start());
    const auto out = renderAll(*delay, 1, 40000, 512);
    for (uint64_t n = 0; n < out[0].size(); ++n) {
        const bool echo = n == 10 + 16000 || n == 10 + 32000;
        // With feedback 1 both echoes arrive at full height 1.0, and the impulse itself is not
        // passed through.
        ASSERT_EQ(out[0][n], echo ? 1.0f : 0.0f) << n;
    }
}

TEST(VNDelayAudioUnit, ANewDelayDropsTheEchoesInTheLine)
{
    auto source = std::make_shared<ImpulseTrain>(floatFormat(8000, 1), 1000000, 0);
    auto delay = std::make_shared<VNDelayAudioUnit>();
    // With no tempo, a delay of 0.5 gives a 1 s spacing (8000 frames), so after 4000 frames the
    // impulse is still inside the line.
    delay->setDelay(0.5); // 1 s
    delay->setFeedback(1.0f);
    ASSERT_TRUE(delay->attach(source));
    ASSERT_TRUE(delay->initialize());
    ASSERT_TRUE(delay->start());
    renderAll(*delay, 1, 4000, 256);
    delay->setDelay(0.25); // the impulse is in the line; the reset drops it
    // Neither the old echo at 8000 nor one 4000 frames after the impulse may sound, and no new
    // impulse comes in this range.
    const auto out = renderAll(*delay, 1, 12000, 256);
    for (float sample : out[0])
        ASSERT_EQ(sample, 0.0f);
}

TEST(VNDelayAudioUnit, BypassedPassesTheDrySignalAndWithoutAProviderIsSilent)
{
    VNDelayAudioUnit lonely;
    Buffers out(2, 64);
    uint32_t flags = 0;
    // Without a provider, render succeeds and reports silence.
    EXPECT_EQ(lonely.render(&out.list, 64, nullptr, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);

    auto source = std::make_shared<SignalSource>(2, 48000);
    auto delay = connected(std::make_shared<VNDelayAudioUnit>(), source);
    delay->setBypassed(true);
    flags = 0;
    ASSERT_EQ(guardedPull(*delay, &out.list, 64, &flags), 0);
    // When bypassed, the output equals the source's own samples.
    for (uint64_t i = 0; i < 64; ++i)
        ASSERT_EQ(out.channel(1)[i], source->value(1, i));
}

TEST(VNDelayAudioUnit, ACopyKeepsTheArchivedSettingsButNotReflectionsOrTempo)
{
    VNDelayAudioUnit delay;
    delay.setTempo(90);
    delay.setDelay(0.8);
    delay.setReflections(3);
    delay.setFeedback(0.7f);
    delay.setPan(0.2f);
    delay.setGain(0.6f);
    delay.setBypassed(true);
    // copy() must return a delay unit; the cast fails otherwise.
    auto copy = std::dynamic_pointer_cast<VNDelayAudioUnit>(delay.copy());
    ASSERT_TRUE(copy);
    // Reflections return to the default of 1 and tempo to 0, while the other settings, bypass
    // included, carry over.
    EXPECT_EQ(copy->reflections(), 1u);
    EXPECT_EQ(copy->tempo(), 0.0f);
    EXPECT_NEAR(copy->delay(), 0.8, 1e-6);
    EXPECT_NEAR(copy->feedback(), 0.7f, 1e-6);
    EXPECT_NEAR(copy->pan(), 0.2f, 1e-6);
    EXPECT_NEAR(copy->gain(), 0.6f, 1e-6);
    EXPECT_TRUE(copy->bypassed());
}

// Input that is not finite, or huge, never makes output that is not finite.
TEST(VNDelayAudioUnit, HostileInputLeavesOnlyFiniteSamples)
{
    const float values[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min() };
    for (float value : values) {
        auto source = std::make_shared<SignalSource>(2, 8000, SignalSource::Signal::DC);
        // Opposite extremes go on the two channels.
        source->levels = { value, -value };
        auto delay = std::make_shared<VNDelayAudioUnit>();
        delay->setDelay(0.1);
        // Five reflections at full feedback over one second keep the hostile values circulating
        // through the line.
        delay->setReflections(5);
        delay->setFeedback(1.0f);
        ASSERT_TRUE(delay->attach(source));
        ASSERT_TRUE(delay->initialize());
        ASSERT_TRUE(delay->start());
        const auto out = renderAll(*delay, 2, 8000, 256);
        for (const auto& channel : out)
            for (float sample : channel)
                ASSERT_TRUE(std::isfinite(sample) && std::fpclassify(sample) != FP_SUBNORMAL) << value;
    }
}

} // namespace
