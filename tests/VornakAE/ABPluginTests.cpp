/*
 * Tests the shared input plug-in: every call returns the same plug-in, which has a fixed name and
 * input type. Instances are bound to source names, moved when rebound, and unbound when released.
 * Its play and record triggers call a transport's callbacks and show its state after a
 * "Model.stateDidChange" notification.
 */
#include "ABPlugin.h"
#include "NotificationCenter.h"

#include <gtest/gtest.h>

namespace {

TEST(ABPlugin, BindingAnInstanceMovesItsEntryToTheNewSourceName)
{
    auto plugin = ABPlugin::plugin();
    EXPECT_EQ(plugin, ABPlugin::plugin());
    EXPECT_EQ(plugin->name(), "audiobus_io");
    EXPECT_EQ(plugin->type(), KRPluginTypeInput);
    auto unit = plugin->newInstance();
    auto* instance = dynamic_cast<ABPluginInstance*>(unit.get());
    ASSERT_NE(instance, nullptr);
    // A new input has no program chosen: the first free one is taken when it starts.
    EXPECT_EQ(plugin->parametersOfInstance(instance).at("Source").stringValue(), "");

    instance->setSource(ABSource { "one", { "one:out" } });
    plugin->setPluginInstance(instance, "one");
    // Binding the same instance to a second name moves its entry, so the first name no longer
    // finds it.
    plugin->setPluginInstance(instance, "two");
    instance->setSource(ABSource { "two", { "two:out" } });
    EXPECT_EQ(plugin->pluginInstanceForSourceName("one"), nullptr);
    EXPECT_EQ(plugin->pluginInstanceForSourceName("two"), instance);
    // Releasing the instance frees its source's name.
    unit.reset();
    EXPECT_EQ(plugin->pluginInstanceForSourceName("two"), nullptr);
    plugin->removePluginInstanceForSourceName("never bound");
}

TEST(ABPlugin, TriggersDriveTheTransportAndShowItsState)
{
    auto plugin = ABPlugin::plugin();
    bool playing = false, recording = false;
    std::vector<std::string> calls;
    plugin->setTransport({ [&] { return playing; }, [&] { return recording; }, [&] { calls.push_back("play"); },
        [&] { calls.push_back("stop"); }, [&] { calls.push_back("record"); } });
    // While the transport reports not playing, the play trigger calls play; once playing is true,
    // the same trigger calls stop.
    plugin->playTrigger().fire();
    playing = true;
    plugin->playTrigger().fire();
    plugin->recordTrigger().fire();
    EXPECT_EQ(calls, (std::vector<std::string> { "play", "stop", "record" }));

    recording = true;
    // Posting the notification makes the triggers read the playing and recording callbacks again.
    NotificationCenter::defaultCenter().post("Model.stateDidChange");
    EXPECT_EQ(plugin->recordTrigger().state(), 1);
    EXPECT_EQ(plugin->playTrigger().state(), 1);
    playing = recording = false;
    NotificationCenter::defaultCenter().post("Model.stateDidChange");
    EXPECT_EQ(plugin->recordTrigger().state(), 0);
    EXPECT_EQ(plugin->playTrigger().state(), 0);
    // The transport's callbacks capture this test's locals by reference, so an empty transport
    // replaces them before those locals go out of scope.
    plugin->setTransport({});
}

} // namespace
