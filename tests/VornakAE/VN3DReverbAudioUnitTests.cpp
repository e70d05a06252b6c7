/*
 * Checks the 3D reverb effect and the 3D mixer it drives: the defaults a new reverb takes, how
 * each parameter index lands on a mixer setting and reads back, channel placement, bypass, dry
 * level, re-initialisation, and whether the impulse response stays stable at extreme parameter
 * values. Most tests connect a reverb to a test-support source, render a whole stretch with
 * renderAll, and compare the output with the source or with a reference signal. The last test uses
 * the mixer on its own and detaches one of its inputs after initialise.
 */
#include "EffectTestSupport.h"
#include "UserDefaults.h"
#include "VN3DReverbAudioUnit.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace EngineTest;

namespace {

// Sample rate for every reverb test here. An 8 s impulse response at this rate is 128000 frames
// per channel.
constexpr double kRate = 16000;

// Renders two channels for seconds * kRate frames in 256-frame cycles. For example, 6.0 s gives
// 96000 frames per channel.
std::vector<std::vector<float>> impulseResponse(VN3DReverbAudioUnit& reverb, double seconds)
{
    return renderAll(reverb, 2, uint64_t(seconds * kRate), 256);
}

// Returns a new reverb that is already connected to an impulse-train source in float format at
// kRate.
std::shared_ptr<VN3DReverbAudioUnit> reverbOnImpulse(uint32_t channels = 2)
{
    auto source = std::make_shared<ImpulseTrain>(floatFormat(kRate, channels), 1u << 30, 0);
    return connected(std::make_shared<VN3DReverbAudioUnit>(), source);
}

// This test needs a defaults store with no HasParameterSet key. The first construction sets that
// key, and a second reverb built afterwards must read the same values as the first.
TEST(VN3DReverbAudioUnit, EveryReverbStartsFromTheFirstRunValues)
{
    ASSERT_FALSE(UserDefaults::standard().boolForKey("HasParameterSet"));
    VN3DReverbAudioUnit first;
    EXPECT_TRUE(UserDefaults::standard().boolForKey("HasParameterSet"));
    VN3DReverbAudioUnit second; // from a new mixer's settings
    for (const VN3DReverbAudioUnit* reverb : { &first, &second }) {
        EXPECT_NEAR(reverb->parameterValue(0), 1.0f, 1e-5);
        EXPECT_NEAR(reverb->parameterValue(3), 0.4f, 1e-5);
        EXPECT_NEAR(reverb->parameterValue(5), 0.7f, 1e-5);
        EXPECT_NEAR(reverb->parameterValue(6), 0.4f, 1e-5);
        EXPECT_NEAR(reverb->parameterValue(1), 0.5f, 1e-5); // reverb gain 0 dB
        EXPECT_NEAR(reverb->parameterValue(2), 1.0f, 1e-5); // no obstruction
    }
}

// Each case gives a parameter index, a normalised value, an accessor that reads the mixer, and the
// value the mixer should then hold. For example, index 0 at 0.25 gives a blend of 25 on input 1,
// and index 1 at 0.5 gives a reverb gain of 0.
TEST(VN3DReverbAudioUnit, ParametersMapOntoTheMixerAndReadBackThroughTheirFormulas)
{
    VN3DReverbAudioUnit reverb;
    // The reference is taken once, so every setParameter below must act on this same mixer object.
    const auto& mixer = *reverb.mixer();
    struct Case {
        uint32_t index;
        float value;
        float (*applied)(const VN3DMixerAudioUnit&);
        float expected;
    };
    const Case cases[] = {
        { 0, 0.25f, [](const VN3DMixerAudioUnit& m) { return m.blendOfInput(1); }, 25.0f },
        { 1, 0.5f, [](const VN3DMixerAudioUnit& m) { return m.reverbGain(); }, 0.0f },
        { 2, 0.3f, [](const VN3DMixerAudioUnit& m) { return m.obstructionOfInput(1); }, -70.0f },
        { 3, 0.9f, [](const VN3DMixerAudioUnit& m) { return m.occlusionOfInput(0); }, -10.0f },
        { 4, 0.5f, [](const VN3DMixerAudioUnit& m) { return m.filterFrequency(); }, 10005.45f },
        { 5, 1.0f, [](const VN3DMixerAudioUnit& m) { return m.filterBandwidth(); }, 4.0f },
        { 6, 0.5f, [](const VN3DMixerAudioUnit& m) { return m.filterGain(); }, 0.0f },
        { 8, 0.5f, [](const VN3DMixerAudioUnit& m) { return m.dryLevel(); }, 0.5f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_TRUE(reverb.setParameter(c.index, c.value));
        // Three checks follow: the mixer value within 1e-2, the value recomputed through
        // loadParameterValue within 1e-4, and the stored value exactly.
        EXPECT_NEAR(c.applied(mixer), c.expected, 1e-2);
        EXPECT_NEAR(reverb.loadParameterValue(c.index), c.value, 1e-4);
        EXPECT_EQ(reverb.parameterValue(c.index), c.value);
    }
    // The room type is kept only; an index beyond the table is refused but kept too.
    const uint32_t room = mixer.roomType();
    EXPECT_TRUE(reverb.setParameter(7, 0.5f));
    EXPECT_EQ(reverb.parameterValue(7), 0.5f);
    EXPECT_EQ(mixer.roomType(), room);
    EXPECT_FALSE(reverb.setParameter(9, 0.125f));
    EXPECT_EQ(reverb.parameterValue(9), 0.125f);
}

// Blend starts at 0.5, so the mixer holds 50. Each out-of-range or non-finite value must leave it
// at 50, while setParameter still returns true and the stored value reads back as given.
TEST(VN3DReverbAudioUnit, TheMixerRefusesWhatIsOutOfRangeWhileTheStoredValueReadsBack)
{
    VN3DReverbAudioUnit reverb;
    reverb.setParameter(0, 0.5f);
    for (float value :
        { 5.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() }) {
        EXPECT_TRUE(reverb.setParameter(0, value));
        EXPECT_EQ(reverb.mixer()->blendOfInput(0), 50.0f) << value;
        // NaN never compares equal to itself, so a NaN value is checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(value))
            EXPECT_TRUE(std::isnan(reverb.parameterValue(0)));
        else
            EXPECT_EQ(reverb.parameterValue(0), value);
    }
}

// A two-channel source gives the mixer one provider per channel: input 0 at azimuth -90, input 1
// at +90, both at distance 0.5. With bypass on, 300 frames must equal the source sample for
// sample.
TEST(VN3DReverbAudioUnit, ChannelsArePlacedLeftAndRightAndBypassPassesTheInput)
{
    auto source = std::make_shared<SignalSource>(2, kRate);
    auto reverb = connected(std::make_shared<VN3DReverbAudioUnit>(), source);
    const auto& mixer = *reverb->mixer();
    ASSERT_EQ(mixer.providers().size(), 2u);
    EXPECT_EQ(mixer.azimuthOfInput(0), -90.0f);
    EXPECT_EQ(mixer.azimuthOfInput(1), 90.0f);
    EXPECT_EQ(mixer.distanceOfInput(0), 0.5f);
    EXPECT_EQ(mixer.distanceOfInput(1), 0.5f);

    reverb->setBypassed(true);
    Buffers out(2, 300);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*reverb, &out.list, 300, &flags), 0);
    for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_EQ(out.channel(0)[i], source->value(0, i));
        ASSERT_EQ(out.channel(1)[i], source->value(1, i));
    }
}

// With no blend the reverb is a placement: the left channel comes out left only, the
// right channel right only, at unity.
TEST(VN3DReverbAudioUnit, WithoutBlendTheChannelsPassDryAtUnity)
{
    auto source = std::make_shared<SignalSource>(2, kRate, SignalSource::Signal::DC);
    source->levels = { 0.25f, -0.5f };
    auto reverb = std::make_shared<VN3DReverbAudioUnit>();
    reverb->setParameter(0, 0.0f);
    reverb->setParameter(3, 1.0f); // no occlusion
    reverb = connected(reverb, source);
    const auto out = renderAll(*reverb, 2, 4096, 512);
    // Frame 4000 lies near the end of the 4096-frame render.
    EXPECT_NEAR(out[0][4000], 0.25f, 1e-4);
    EXPECT_NEAR(out[1][4000], -0.5f, 1e-4);
}

// The dry level adds the input as it came in, channel for channel, to the full reverb:
// what a fully wet reverb with the knob up gives, less what it gives with the knob
// down, is the input at that level.
TEST(VN3DReverbAudioUnit, TheDryLevelAddsTheInputBesideTheReverb)
{
    // Each call builds a new source and a new reverb, so both renders start from the same state
    // and differ only in the dry level.
    auto render = [](float dry) {
        auto source = std::make_shared<SignalSource>(2, kRate, SignalSource::Signal::Sine);
        auto reverb = std::make_shared<VN3DReverbAudioUnit>();
        reverb->setParameter(0, 1.0f); // wet only
        reverb->setParameter(8, dry);
        return renderAll(*connected(reverb, source), 2, 8192, 512);
    };
    const auto wet = render(0.0f), withDry = render(0.5f);
    const SignalSource reference(2, kRate, SignalSource::Signal::Sine);
    double difference = 0;
    for (uint32_t c = 0; c < 2; ++c)
        for (uint64_t i = 0; i < 8192; ++i) {
            // The gap between the two renders must be 0.5 times the reference sine at every frame
            // of both channels. The reference is a separate source built with the same arguments.
            ASSERT_NEAR(withDry[c][i] - wet[c][i], 0.5f * reference.value(c, i), 1e-4) << c << ", " << i;
            difference += std::fabs(withDry[c][i] - wet[c][i]);
        }
    // The absolute differences are summed over 2 × 8192 samples, so a silent source cannot make
    // the comparison pass trivially.
    EXPECT_GT(difference, 100.0); // the source is not silent
}

// A blend of 0.3 is set, then the unit is uninitialised, which leaves it with no mixer. initialize
// must build a new mixer that takes up the stored value, giving a blend of 30 on input 1.
TEST(VN3DReverbAudioUnit, AFreshInitializeReappliesTheStoredParameters)
{
    auto reverb = reverbOnImpulse();
    reverb->setParameter(0, 0.3f);
    reverb->uninitialize();
    EXPECT_FALSE(reverb->mixer());
    ASSERT_TRUE(reverb->initialize());
    EXPECT_NEAR(reverb->mixer()->blendOfInput(1), 30.0f, 1e-4);
}

// Every parameter at 0, at 1 and out of range: the impulse response stays finite
// and bounded and dies away; the default room's reverberation time is reported.
TEST(VN3DReverbAudioUnit, ImpulseResponsesAreFiniteBoundedAndDecayForEveryParameter)
{
    // These values cover both ends of the range, values outside it, NaN and infinity.
    const float values[]
        = { 0.0f, 1.0f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() };
    {
        // The default settings are measured over 6 s. The RT60 is printed, recorded as a test
        // property, and must fall between 0.8 and 4 s.
        auto reverb = reverbOnImpulse();
        const auto response = impulseResponse(*reverb, 6.0);
        const double rt60 = reverberationTime(response, kRate);
        std::printf("reverb RT60 (first-run settings, %g Hz): %.2f s\n", kRate, rt60);
        RecordProperty("RT60", std::to_string(rt60));
        EXPECT_GT(rt60, 0.8);
        EXPECT_LT(rt60, 4.0);
    }
    // A new reverb renders 8 s for each index below kParameterCount and each of the six values.
    for (uint32_t index = 0; index < VN3DReverbAudioUnit::kParameterCount; ++index) {
        for (float value : values) {
            SCOPED_TRACE(testing::Message() << "parameter " << index << " = " << value);
            auto reverb = reverbOnImpulse();
            reverb->setParameter(index, value);
            const auto response = impulseResponse(*reverb, 8.0);
            float peak = 0;
            for (const auto& channel : response)
                for (float sample : channel) {
                    ASSERT_TRUE(std::isfinite(sample));
                    // Subnormal samples fail the test as well as non-finite ones.
                    ASSERT_NE(std::fpclassify(sample), FP_SUBNORMAL);
                    peak = std::max(peak, std::fabs(sample));
                }
            EXPECT_LT(peak, 4.0f);
            const double early = energy(response, 0, 1, kRate), late = energy(response, 7, 8, kRate);
            // The energy of the last second must be at most 1e-4 of the first second's. The 1e-12
            // term lets a silent response pass, since 0 ≤ 0 * 1e-4 + 1e-12.
            EXPECT_LE(late, early * 1e-4 + 1e-12);
        }
    }
}

// Each case pairs a stream format with a raw sample word that a constant source repeats on every
// channel.
TEST(VN3DReverbAudioUnit, RendersTrackFormatsAndHostileInputWithoutFault)
{
    struct Case {
        StreamDescription format;
        int64_t raw;
    };
    const Case cases[] = {
        { integerFormat(kRate, 1, 16), 20000 },
        { integerFormat(kRate, 2, 32, 24), 1 << 23 },
        { floatFormat(kRate, 2), floatBits(std::numeric_limits<float>::max()) },
        { floatFormat(kRate, 1), floatBits(std::numeric_limits<float>::quiet_NaN()) },
    };
    for (const Case& c : cases) {
        const uint32_t channels = c.format.channelsPerFrame;
        auto source = std::make_shared<ConstantSource>(c.format, std::vector<int64_t>(channels, c.raw));
        auto reverb = connected(std::make_shared<VN3DReverbAudioUnit>(), source);
        // The reverb's output has as many channels as its input.
        ASSERT_EQ(reverb->outputStreamFormat()->channelsPerFrame, channels);
        // This renders 32000 frames (2 s at kRate) in 500-frame cycles. Every sample must be
        // finite and no larger in magnitude than kOutputCeiling.
        const auto out = renderAll(*reverb, channels, 32000, 500);
        for (const auto& channel : out)
            for (float sample : channel)
                ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) <= VNEffectAudioUnit::kOutputCeiling);
    }
}

} // namespace

// Detaching an input from an initialised 3D mixer leaves the inputs after it read in
// their own formats, not in the format of the input that went.
TEST(VN3DMixerAudioUnit, AnInputDetachedAfterInitializeLeavesTheOthersInTheirOwnFormats)
{
    // The output is 48 kHz stereo float. Input a is mono int16 and input b is mono float holding
    // 0.25, so reading b in a's format would give a different level.
    auto mixer = std::make_shared<VN3DMixerAudioUnit>(false);
    const StreamDescription output = floatFormat(48000, 2);
    mixer->setOutputStreamFormat(&output);
    auto a = std::make_shared<ConstantSource>(integerFormat(48000, 1, 16), std::vector<int64_t> { 16384 });
    auto b = std::make_shared<ConstantSource>(floatFormat(48000, 1), std::vector<int64_t> { floatBits(0.25f) });
    ASSERT_TRUE(mixer->attach(a));
    ASSERT_TRUE(mixer->attach(b));
    for (uint32_t input = 0; input < 2; ++input)
        mixer->setOcclusion(0.0f, input); // no absorption filter: the level holds from the first frame
    ASSERT_TRUE(mixer->initialize());
    // a is detached after initialise, so b is the only provider left.
    mixer->detach(a.get());
    ASSERT_EQ(mixer->providers().size(), 1u);

    float left = 0, right = 0;
    // The expected output is 0.25 scaled by the left and right gains that panGains returns.
    VNMixerAudioUnit::panGains(0.0f, 1, left, right);
    Buffers out(2, 64);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*mixer, &out.list, 64, &flags), 0);
    // a must not be pulled at all once it is detached.
    EXPECT_EQ(a->renders, 0u);
    // Every frame must equal b's 0.25 times the pan gains, which shows b is still read as float.
    for (uint64_t n = 0; n < 64; ++n) {
        EXPECT_NEAR(out.channel(0)[n], 0.25f * left, 1e-5f) << n;
        EXPECT_NEAR(out.channel(1)[n], 0.25f * right, 1e-5f) << n;
    }
    mixer->uninitialize();
}
