/*
 * Checks the reverb plugin's name, title key and type, its nine-key parameter dictionary and
 * defaults, and that values set through dictionaries reach a VN3DReverbAudioUnit and read back.
 * Values out of range or of the wrong type are kept in the stored parameters while the unit's
 * mixer holds its own values.
 */
#include "KRReverbEffectPlugin.h"
#include "VN3DReverbAudioUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(KRReverbEffectPlugin, MovesItsNineParametersThroughDictionaries)
{
    auto plugin = KRReverbEffectPlugin::plugin();
    EXPECT_EQ(plugin->name(), "vornak_reverb");
    EXPECT_EQ(plugin->titleKey(), "HALDEN FX");
    EXPECT_EQ(plugin->type(), KRPluginTypeEffect);

    // An empty dictionary gives an instance at the default values.
    auto initial = plugin->newInstanceWithParameters({});
    ASSERT_TRUE(initial);
    const Value::Dictionary defaults = plugin->parametersOfInstance(initial.get());
    ASSERT_EQ(defaults.size(), 9u);
    EXPECT_NEAR(defaults.at("Blend").doubleValue(), 1.0, 1e-5);
    EXPECT_EQ(defaults.at("Dry").doubleValue(), 0.0); // sessions saved before it sound as they did
    EXPECT_NEAR(defaults.at("Occlusion").doubleValue(), 0.4, 1e-5);

    // Gain is given as the string "0.75" and still reads back as 0.75, so numeric strings are
    // accepted.
    const Value::Dictionary parameters { { "Blend", 0.25 }, { "Gain", "0.75" }, { "Obstruction", 0.5 },
        { "Occlusion", 0.6 }, { "FilterFrequency", 0.1 }, { "FilterBandwidth", 0.2 }, { "FilterGain", 0.3 },
        { "RoomType", 0.5 }, { "Dry", 0.8 } };
    auto unit = plugin->newInstanceWithParameters(parameters);
    ASSERT_TRUE(unit);
    const Value::Dictionary read = plugin->parametersOfInstance(unit.get());
    for (const auto& [key, value] : parameters)
        EXPECT_NEAR(read.at(key).doubleValue(), value.doubleValue(), 1e-6) << key;
    // The static_cast assumes the plugin's instances are VN3DReverbAudioUnit.
    auto* reverb = static_cast<VN3DReverbAudioUnit*>(unit.get());
    EXPECT_NEAR(reverb->mixer()->reverbGain(), 20.0f, 1e-4);
    EXPECT_NEAR(reverb->mixer()->dryLevel(), 0.8f, 1e-6);
    EXPECT_TRUE(plugin->setParameters({ { "Blend", 0.5 } }, unit.get(), 120.0f)); // the tempo form applies too
    // Index 0 is Blend, so the new 0.5 is now stored in the unit.
    EXPECT_EQ(reverb->parameterValue(0), 0.5f);
    // With no instance, setParameters returns false.
    EXPECT_FALSE(plugin->setParameters({}, nullptr));
}

// Values no panel makes are stored as given and refused by the mixer.
TEST(KRReverbEffectPlugin, HostileValuesAreKeptButNeverReachTheSound)
{
    auto plugin = KRReverbEffectPlugin::plugin();
    auto unit = plugin->newInstanceWithParameters(
        { { "Blend", 5.0 }, { "FilterFrequency", 1e30 }, { "FilterGain", -7.0 }, { "Gain", Value::Array {} } });
    ASSERT_TRUE(unit);
    auto* reverb = static_cast<VN3DReverbAudioUnit*>(unit.get());
    // The stored Blend keeps the raw 5.0 while the mixer's blend reads 100.
    EXPECT_EQ(reverb->parameterValue(0), 5.0f);
    EXPECT_EQ(reverb->mixer()->blendOfInput(0), 100.0f);
    EXPECT_EQ(reverb->parameterValue(4), 1e30f);
    EXPECT_NEAR(reverb->mixer()->filterFrequency(), 2000.0f, 0.5); // the first-run value, read back and set again
    EXPECT_NEAR(reverb->mixer()->filterGain(), -3.6f, 1e-4);
    EXPECT_EQ(reverb->parameterValue(1), 0.0f); // an array reads as 0
}

} // namespace
