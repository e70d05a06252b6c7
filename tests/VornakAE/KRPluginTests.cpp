/*
 * Tests KRPlugin through a minimal effect plug-in whose instances are mixer units with a single
 * "Volume" setting. The tests cover the plug-in type numbers and how settings pass from
 * dictionaries into a unit and back. They also check that the tempo form of setParameters reaches
 * the two-argument one, and how the title is looked up from its key in the global localization
 * table.
 */
#include "KRPlugin.h"
#include "Localization.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

namespace {

// An effect plug-in whose units are mixers and whose one setting is the output volume.
class VolumePlugin : public KRPlugin {
public:
    static std::shared_ptr<KRPlugin> plugin() { return std::make_shared<VolumePlugin>(); }
    std::shared_ptr<VNAudioUnit> newInstance() override { return std::make_shared<VNMixerAudioUnit>(); }
    // Builds a plain mixer and then applies the dictionary, so both creation paths share one
    // conversion.
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override
    {
        auto unit = newInstance();
        setParameters(parameters, unit.get());
        return unit;
    }
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override
    {
        return { { "Volume", static_cast<VNMixerAudioUnit*>(instance)->volume() } };
    }
    // Only the "Volume" key is read; with it absent the unit keeps its volume, and the result is
    // true either way.
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance) override
    {
        if (auto found = parameters.find("Volume"); found != parameters.end())
            static_cast<VNMixerAudioUnit*>(instance)->setVolume(found->second.floatValue());
        return true;
    }
    using KRPlugin::setParameters;
    std::string name() const override { return "test_volume"; }
    // This is a localization key, not display text: title() looks it up, while name() stays fixed.
    std::string titleKey() const override { return "VOLUME FX"; }
    KRPluginType type() const override { return KRPluginTypeEffect; }
};

TEST(KRPlugin, TypesKeepTheirStoredValues)
{
    // These numbers are pinned so that a change to the enum fails here.
    EXPECT_EQ(KRPluginTypeInput, 256);
    EXPECT_EQ(KRPluginTypeEffect, 1024);
    EXPECT_EQ(KRPluginTypeInstrument, 2048);
}

TEST(KRPlugin, MovesSettingsThroughDictionariesAndTheTempoVariantFallsBackToThePlainOne)
{
    auto plugin = VolumePlugin::plugin();
    auto unit = plugin->newInstanceWithParameters({ { "Volume", 0.25 } });
    ASSERT_TRUE(unit);
    EXPECT_EQ(plugin->parametersOfInstance(unit.get()).at("Volume").floatValue(), 0.25f);
    // The string "0.5" becomes 0.5 through floatValue; this three-argument call compiles only
    // because of the using-declaration in VolumePlugin.
    EXPECT_TRUE(plugin->setParameters({ { "Volume", "0.5" } }, unit.get(), 120.0f));
    EXPECT_EQ(plugin->parametersOfInstance(unit.get()).at("Volume").floatValue(), 0.5f);
    EXPECT_TRUE(plugin->setParameters({}, unit.get())); // absent keys change nothing
    EXPECT_EQ(plugin->parametersOfInstance(unit.get()).at("Volume").floatValue(), 0.5f);
    EXPECT_EQ(plugin->version(), 1u);
    // A count of 1 shows that neither creation nor setParameters left the plug-in holding the
    // unit.
    EXPECT_EQ(unit.use_count(), 1); // the plug-in keeps no reference
}

TEST(KRPlugin, TheTitleIsLocalisedFromItsKey)
{
    auto plugin = VolumePlugin::plugin();
    // The table is global, so it is emptied again below.
    setLocalizationTable({ { "VOLUME FX", "Volume" } });
    EXPECT_EQ(plugin->title(), "Volume");
    setLocalizationTable({});
    EXPECT_EQ(plugin->title(), "VOLUME FX"); // a missing key reads as itself
    EXPECT_EQ(plugin->name(), "test_volume");
}

} // namespace
