/*
 * Tests of the delay effect plug-in. They cover its identity and the creation of delay units at
 * the tempo returned by its callback. They also check how setParameters applies a tempo before the
 * other values and keeps the old tempo when given zero. Hostile values read from a session file
 * must be clamped into range, and a full-scale source rendered through each clamped unit must stay
 * real-time clean and bounded.
 */
#include "KRDelayEffectPlugin.h"
#include "RealtimeGuard.h"
#include "VNDelayAudioUnit.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::shared_ptr<KRDelayEffectPlugin> makePlugin(float tempo)
{
    // The lambda captures the tempo by value, and the plugin calls it when it makes a unit.
    return std::make_shared<KRDelayEffectPlugin>([tempo] { return tempo; });
}

TEST(KRDelayEffectPlugin, IdentifiesItselfAndMakesDelaysAtTheModelsTempo)
{
    auto plugin = makePlugin(100);
    EXPECT_EQ(plugin->name(), "vornak_delay");
    EXPECT_EQ(plugin->titleKey(), "DELAY FX");
    EXPECT_EQ(plugin->type(), KRPluginTypeEffect);
    EXPECT_EQ(plugin->version(), 1u);

    // The Gain passed here does not reach the unit, which keeps gain 1.0.
    auto unit = plugin->newInstanceWithParameters({ { "Gain", 0.1 } }); // not applied
    auto* delay = dynamic_cast<VNDelayAudioUnit*>(unit.get());
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->tempo(), 100.0f);
    EXPECT_EQ(delay->gain(), 1.0f);
    // A count of one means the plugin holds no other shared reference to the unit it returned.
    EXPECT_EQ(unit.use_count(), 1);

    const Value::Dictionary parameters = plugin->parametersOfInstance(unit.get());
    EXPECT_NEAR(parameters.at("Delay").doubleValue(), 1.2, 1e-6); // 2.0 s made at tempo 0... then 100
    EXPECT_NEAR(parameters.at("Feedback").doubleValue(), 0.3, 1e-6);
    EXPECT_NEAR(parameters.at("Pan").doubleValue(), 0.4, 1e-6);
    EXPECT_EQ(parameters.at("Gain").doubleValue(), 1.0);
    EXPECT_EQ(parameters.at("reflections").integerValue(), 1);
}

TEST(KRDelayEffectPlugin, TheTempoGoesFirstAndZeroLeavesIt)
{
    auto plugin = makePlugin(0);
    auto unit = plugin->newInstance();
    auto* delay = static_cast<VNDelayAudioUnit*>(unit.get());
    // The tempo 120 is set before Delay 0.5 is read, which gives a stored spacing of 1.0.
    EXPECT_TRUE(plugin->setParameters({ { "Delay", 0.5 } }, unit.get(), 120.0f));
    EXPECT_EQ(delay->tempo(), 120.0f);
    EXPECT_NEAR(delay->storedSpacing(), 1.0, 1e-9);
    // A tempo of 0 keeps the earlier 120, and the other values are still applied.
    EXPECT_TRUE(plugin->setParameters({ { "Delay", 0.5 }, { "reflections", 4 } }, unit.get(), 0.0f));
    EXPECT_EQ(delay->tempo(), 120.0f);
    EXPECT_EQ(delay->reflections(), 4u);
    // No tempo argument is given, and the text "0.25" is read as a number.
    EXPECT_TRUE(plugin->setParameters({ { "Pan", "0.25" } }, unit.get())); // numbers read from text
    EXPECT_EQ(delay->pan(), 0.25f);
    // A null unit makes setParameters fail, and reading a null unit gives an empty dictionary.
    EXPECT_FALSE(plugin->setParameters({}, nullptr, 120.0f));
    EXPECT_TRUE(plugin->parametersOfInstance(nullptr).empty());
}

// A session file is outside input: whatever it holds, the values land in their
// ranges and the delay renders inside its line (ASan) and without a fault.
TEST(KRDelayEffectPlugin, HostileParametersAreClampedAndRenderSafely)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value::Dictionary parameters;
        double delay;
        float feedback, pan, gain;
        uint32_t reflections;
    };
    // From the expected columns: delay stays within 0.2 to 2.0 and reflections within 1 to 5. Gain
    // stays within 0 to 1, and infinite feedback becomes 1.0. Negative or unreadable pan becomes
    // 0. A NaN delay becomes 1.0, a NaN feedback keeps the default 0.3, and non-numeric text or an
    // array counts as unreadable.
    const Case cases[] = {
        { { { "Delay", -1.0 }, { "Gain", 1e6 }, { "reflections", 9 } }, 0.2, 0.3f, 0.4f, 1.0f, 5 },
        { { { "Delay", nan }, { "Feedback", nan }, { "Pan", -5.0 }, { "reflections", -3 } }, 1.0, 0.3f, 0.0f, 1.0f, 1 },
        { { { "Delay", 1e9 }, { "Feedback", inf }, { "Pan", "abc" }, { "Gain", -inf } }, 2.0, 1.0f, 0.0f, 0.0f, 1 },
        { { { "Delay", "12x" }, { "reflections", 1e30 }, { "Gain", Value::Array {} } }, 2.0, 0.3f, 0.4f, 0.0f, 5 },
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the case's parameters as JSON.
        SCOPED_TRACE(Value(c.parameters).toJSON());
        // A fresh plugin and unit for each case, so no clamped value carries over into the next
        // case.
        auto plugin = makePlugin(120);
        auto unit = plugin->newInstance();
        auto* delay = static_cast<VNDelayAudioUnit*>(unit.get());
        EXPECT_TRUE(plugin->setParameters(c.parameters, unit.get(), 120.0f));
        EXPECT_NEAR(delay->delay(), c.delay, 1e-6);
        EXPECT_EQ(delay->feedback(), c.feedback);
        EXPECT_EQ(delay->pan(), c.pan);
        EXPECT_EQ(delay->gain(), c.gain);
        EXPECT_EQ(delay->reflections(), c.reflections);

        // A loud stereo source through the clamped unit.
        struct Loud : VNAudioUnit {
            Loud()
            {
                auto format = VNSampleFormat::floatFormat(8000, 2);
                setOutputStreamFormat(&format);
            }
            VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
            {
                // Writes alternating -1 and +1, the full-scale extremes, into every buffer the
                // pull provides.
                for (uint32_t ch = 0; ch < io->numberBuffers; ++ch)
                    for (uint64_t i = 0; i < frames; ++i)
                        static_cast<float*>(io->buffers[ch].data)[i] = (i % 2) ? 1.0f : -1.0f;
                return 0;
            }
        };
        auto source = std::make_shared<Loud>();
        ASSERT_TRUE(unit->attach(source));
        ASSERT_TRUE(unit->initialize());
        ASSERT_TRUE(unit->start());
        std::vector<float> left(512), right(512);
        // 200 pulls of 512 frames at 8000 Hz is 12.8 s, many times the longest 2.0 s delay, so
        // even feedback 1.0 with five reflections has time to build up.
        for (int cycle = 0; cycle < 200; ++cycle) {
            AudioBufferList list;
            list.numberBuffers = 2;
            // Each buffer holds one channel of 512 four-byte floats and points at the matching
            // vector.
            list.buffers[0] = { 1, 512 * 4, left.data() };
            list.buffers[1] = { 1, 512 * 4, right.data() };
            uint32_t flags = 0;
            AudioTimeStamp timestamp;
            // The guard is created for each pull, and its violation count must stay zero for that
            // pull.
            RealtimeGuard guard;
            ASSERT_EQ(VNAudioUnit::pull(*unit, &list, 512, &timestamp, &flags), 0);
            ASSERT_EQ(guard.violations(), 0u);
            // Every output sample on both channels must stay within magnitude 5.0, whatever the
            // clamped settings.
            for (uint64_t i = 0; i < 512; ++i)
                ASSERT_TRUE(std::fabs(left[i]) <= 5.0f && std::fabs(right[i]) <= 5.0f);
        }
    }
}

} // namespace
