/*
 * Tests of the reverb unit: each parameter refuses values outside its range and keeps its old one,
 * the seven parameters archive as 28 bytes and decode from short or long data, mix 0 passes the
 * dry signal at the set gain, and the impulse response decays in the time set.
 */
#include "EffectTestSupport.h"
#include "VNReverbAudioUnit.h"

#include <gtest/gtest.h>

#include <limits>

using namespace EngineTest;

namespace {

constexpr double kRate = 16000;

TEST(VNReverbAudioUnit, RefusesValuesOutsideItsRanges)
{
    VNReverbAudioUnit reverb;
    struct Case {
        uint32_t index;
        float value;
        bool accepted;
    };
    // Refused cases include NaN and infinity; loop checks that a refused value leaves the
    // parameter as it was.
    const Case cases[] = { { 0, 50, true }, { 0, 101, false }, { 1, -20, true }, { 1, 21, false },
        { 2, 0.00005f, false }, { 3, 1.0f, true }, { 4, 20.5f, false }, { 5, 0.0005f, false }, { 6, 1000, true },
        { 6, std::numeric_limits<float>::quiet_NaN(), false }, { 4, std::numeric_limits<float>::infinity(), false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " = " << c.value);
        const float before = reverb.parameterValue(c.index);
        EXPECT_EQ(reverb.setParameter(c.index, c.value), c.accepted);
        EXPECT_EQ(reverb.parameterValue(c.index), c.accepted ? c.value : before);
    }
    // Index 7 is one past the seven parameters: refused, and it reads as 0.
    EXPECT_FALSE(reverb.setParameter(7, 0.5f));
    EXPECT_EQ(reverb.parameterValue(7), 0.0f);
}

TEST(VNReverbAudioUnit, ACopyCarriesItsSevenParametersInTwentyEightBytes)
{
    VNReverbAudioUnit reverb;
    reverb.setParameter(0, 30);
    reverb.setParameter(4, 2.5f);
    reverb.setParameter(6, 7);
    Value::Dictionary archive;
    reverb.encode(archive);
    ASSERT_TRUE(archive.at("Parameters").asData());
    // Seven parameters of 4 bytes each give 28 bytes.
    EXPECT_EQ(archive.at("Parameters").asData()->size(), 28u);
    auto copy = reverb.copy();
    for (uint32_t i = 0; i < VNReverbAudioUnit::kParameterCount; ++i)
        EXPECT_EQ(copy->parameterValue(i), reverb.parameterValue(i)) << i;

    // A short archive sets what it holds; a long one no more than seven values.
    Value::Data bytes(archive.at("Parameters").asData()->begin(), archive.at("Parameters").asData()->begin() + 4);
    // Four bytes hold only parameter 0, so the copy gets 30 there while parameter 4 keeps its
    // default 1.0 rather than the 2.5 set on the original.
    auto partial = reverb.decodedCopy({ { "Parameters", bytes } });
    EXPECT_EQ(partial->parameterValue(0), 30.0f);
    EXPECT_EQ(partial->parameterValue(4), 1.0f);
    Value::Data longer = *archive.at("Parameters").asData();
    // Padded to 64 bytes with 0xFF; only the first seven values are read, so parameter 6 stays 7.
    longer.resize(64, 0xFF);
    EXPECT_EQ(reverb.decodedCopy({ { "Parameters", longer } })->parameterValue(6), 7.0f);
}

TEST(VNReverbAudioUnit, MixZeroPassesTheDrySignalAtItsGain)
{
    auto source = std::make_shared<SignalSource>(1, kRate, SignalSource::Signal::DC);
    source->levels = { 0.25f };
    auto reverb = std::make_shared<VNReverbAudioUnit>();
    reverb->setParameter(0, 0);
    // 20·log10(2) ≈ 6.02 dB doubles the 0.25 DC level to 0.5, checked at frame 2000, well past the
    // start.
    reverb->setParameter(1, 20.0f * std::log10(2.0f));
    reverb = connected(reverb, source);
    const auto out = renderAll(*reverb, 1, 2048, 256);
    EXPECT_NEAR(out[0][2000], 0.5f, 1e-5);
}

// The network's decay law: the measured reverberation time follows the decay set
// for 0 Hz (the same at Nyquist, so no damping skews it).
TEST(VNReverbAudioUnit, TheImpulseResponseDecaysInTheTimeItIsSetTo)
{
    for (float decay : { 0.5f, 1.0f, 2.5f }) {
        SCOPED_TRACE(decay);
        auto source = std::make_shared<ImpulseTrain>(floatFormat(kRate, 2), 1u << 30, 0);
        auto reverb = std::make_shared<VNReverbAudioUnit>();
        reverb->setParameter(4, decay);
        reverb->setParameter(5, decay);
        reverb = connected(reverb, source);
        // Three decay times of output, e.g. 1.0 s gives 48000 frames at 16 kHz, rendered in
        // 256-frame blocks.
        const auto response = renderAll(*reverb, 2, uint64_t(3 * decay * kRate), 256);
        const double measured = reverberationTime(response, kRate);
        EXPECT_NEAR(measured, decay, 0.15 * decay);
        for (const auto& channel : response)
            for (float sample : channel)
                ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) < 2.0f);
    }
}

} // namespace
