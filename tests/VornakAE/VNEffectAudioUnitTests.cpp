#include "EffectTestSupport.h"
#include "VN3DReverbAudioUnit.h"
#include "VNDelayAudioUnit.h"
#include "VNPitchAudioUnit.h"
#include "VNReverbAudioUnit.h"
#include "VNVarispeedAudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace EngineTest;

namespace {

TEST(VNEffectAudioUnit, BypassSwitchesOnceAndUnknownParametersAreRefused)
{
    VNEffectAudioUnit effect;
    effect.setBypassed(true);
    effect.setBypassed(true);
    EXPECT_TRUE(effect.bypassed());
    effect.setBypassed(false);
    EXPECT_FALSE(effect.bypassed());
    EXPECT_FALSE(effect.setParameter(0, 0.5f));
    EXPECT_EQ(effect.parameterValue(0), 0.0f);
    EXPECT_EQ(effect.name(), "Generic Vornak Effect Audio Unit");

    effect.setBypassed(true);
    auto copy = effect.copy();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->bypassed());
}

std::vector<std::pair<const char*, std::function<std::shared_ptr<VNEffectAudioUnit>()>>> everyEffect()
{
    return {
        { "delay", [] { return std::make_shared<VNDelayAudioUnit>(); } },
        { "3D reverb", [] { return std::make_shared<VN3DReverbAudioUnit>(); } },
        { "reverb", [] { return std::make_shared<VNReverbAudioUnit>(); } },
        { "varispeed", [] { return std::make_shared<VNVarispeedAudioUnit>(); } },
        { "pitch", [] { return std::make_shared<VNPitchAudioUnit>(); } },
    };
}

// Whatever comes in, bypassed or not, only finite samples go out; a provider's own
// memory that it hands out is left as it is.
TEST(VNEffectAudioUnit, NothingThatIsNotFiniteLeavesAnyEffect)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto& [name, make] : everyEffect()) {
        for (bool bypassed : { false, true }) {
            SCOPED_TRACE(testing::Message() << name << (bypassed ? ", bypassed" : ""));
            auto source = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
            source->levels = { nan, inf };
            source->handsOutPointers = true;
            source->prepareOwnMemory(kVNMaximumFramesPerSlice);
            auto effect = connected(make(), source);
            effect->setBypassed(bypassed);
            const auto out = renderAll(*effect, 2, 4800, 480);
            for (const auto& channel : out)
                for (float sample : channel)
                    ASSERT_TRUE(std::isfinite(sample) && std::fpclassify(sample) != FP_SUBNORMAL);
            EXPECT_TRUE(std::isnan(source->ownMemory(0, 1)[0]));
        }
    }
}

// No effect is handed a sample beyond the bound of what a recording holds: a provider
// playing nothing else (finite, but 1e30 or just past +120 dBFS) leaves every effect
// silent, bypassed or not, where it would ring or echo at the output ceiling; a level
// at the bound itself reaches it.
TEST(VNEffectAudioUnit, NoEffectIsHandedASampleBeyondTheBound)
{
    const float bound = VNSampleRule::kLoudestSample;
    const float beyond = std::nextafter(bound, HUGE_VALF);
    const auto peakOf = [](VNEffectAudioUnit& effect) {
        float peak = 0;
        // 2.5 s: past the delay's first echo (2 s by default).
        for (const auto& channel : renderAll(effect, 2, 120000, 480))
            for (float sample : channel)
                peak = std::max(peak, std::fabs(sample));
        return peak;
    };
    for (const auto& [name, make] : everyEffect()) {
        for (bool bypassed : { false, true }) {
            SCOPED_TRACE(testing::Message() << name << (bypassed ? ", bypassed" : ""));
            const auto effectOf = [&, make = make](std::vector<float> levels) {
                auto source = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
                source->levels = std::move(levels);
                source->handsOutPointers = true;
                source->prepareOwnMemory(kVNMaximumFramesPerSlice);
                auto effect = connected(make(), source);
                effect->setBypassed(bypassed);
                return effect;
            };
            EXPECT_EQ(peakOf(*effectOf({ 1e30f, -beyond })), 0.0f);
            const float within = peakOf(*effectOf({ bound, -bound }));
            EXPECT_GT(within, 0.0f);
            if (bypassed) {
                EXPECT_EQ(within, bound) << "bypassed, it is handed on as it is";
            }
        }
    }
}

} // namespace
