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

// What an effect is handed is a mix, bounded as one: a provider playing nothing else
// than 1e30 or just past +120 dBFS is heard as the bound, bypassed or not, never as
// silence; bypassed, it is handed on exactly at the bound, as a level at the bound is.
TEST(VNEffectAudioUnit, AnEffectIsHandedALoudMixClippedToTheBound)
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
            const float beyondPeak = peakOf(*effectOf({ 1e30f, -beyond }));
            const float atBound = peakOf(*effectOf({ bound, -bound }));
            EXPECT_GT(beyondPeak, 0.0f) << "a loud mix is not silence";
            EXPECT_EQ(beyondPeak, atBound) << "beyond the bound, it is heard as the bound";
            if (bypassed) {
                EXPECT_EQ(atBound, bound) << "bypassed, it is handed on as it is";
            }
        }
    }
}

} // namespace
