/*
 * Exercises KRSoundBus as a set of automation parameters with time-stamped marks, send levels and
 * an optional output. A new bus has volume and two pan parameters. setSends adds or drops one
 * "volumeForSend:" parameter per send, and setOutput moves a send's level onto the bus volume.
 * Marks are read either from the bus itself or from automationSnapshot, a published copy that can
 * be queried without touching the live bus.
 */
#include "KRSoundBus.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(KRSoundBus, NewBusDefaults)
{
    KRSoundBus bus;
    // Volume starts at full level 1.0 and leftPan at centre 0.0; only the three built-in
    // parameters exist until sends are set.
    EXPECT_EQ(bus.volume(), 1.0f);
    EXPECT_EQ(bus.leftPan(), 0.0f);
    EXPECT_EQ(bus.automationParameters(), (std::vector<std::string> { "volume", "leftPan", "rightPan" }));
    EXPECT_EQ((*bus.informationForParameter("leftPan"))["Title"].stringValue(), "Pan(Left)");
    EXPECT_FALSE(bus.isAutomationParameterEnabled("volume"));
    EXPECT_EQ(*bus.format(), StreamDescription {});
    EXPECT_EQ(bus.informationForParameter("nothing"), nullptr);
    // Adding a name that already exists is refused, so a parameter's information cannot be
    // replaced this way.
    EXPECT_FALSE(bus.addAutomationParameter("volume", "again"));
}

TEST(KRSoundBus, AutomationInterpolatesLinearly)
{
    KRSoundBus bus;
    // With no marks, or for an unknown name, the value is NaN rather than a default level, so
    // callers must check for it.
    EXPECT_TRUE(std::isnan(bus.valueOfAutomationParameter("volume", 2.0))) << "no marks";
    EXPECT_TRUE(std::isnan(bus.valueOfAutomationParameter("unknown", 2.0)));
    EXPECT_FALSE(bus.addAutomationMark({ 1, 0 }, "unknown"));

    ASSERT_TRUE(bus.addAutomationMark({ 3, 1.0f }, "volume"));
    // The marks are added out of time order and the lookups below still interpolate correctly, so
    // the bus keeps its marks sorted by time.
    ASSERT_TRUE(bus.addAutomationMark({ 1, 0.0f }, "volume"));
    struct Case {
        double time;
        float value;
    } cases[] = { { 0, 0.0f }, { 1, 0.0f }, { 1.5, 0.25f }, { 2, 0.5f }, { 3, 1.0f }, { 10, 1.0f } };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(bus.valueOfAutomationParameter("volume", c.time), c.value) << "t = " << c.time;

    // A mark at a marked time replaces the value.
    ASSERT_TRUE(bus.addAutomationMark({ 3, 0.5f }, "volume"));
    EXPECT_EQ(bus.countOfAutomationMarks("volume"), 2u);
    EXPECT_FLOAT_EQ(bus.valueOfAutomationParameter("volume", 10), 0.5f);

    // Removal matches the mark at time 1 even though the value 123 differs, so marks are matched
    // by time alone.
    bus.removeAutomationMark({ 1, 123 }, "volume");
    ASSERT_EQ(bus.countOfAutomationMarks("volume"), 1u);
    EXPECT_EQ(bus.automationMarks("volume")[0], (KRAutomationMark { 3, 0.5f }));
    // An index past the end is ignored and leaves the count unchanged.
    bus.removeAutomationMarkAtIndex(5, "volume");
    EXPECT_EQ(bus.countOfAutomationMarks("volume"), 1u);
}

TEST(KRSoundBus, ParametersWithCollidingHashesKeepTheirOwnMarks)
{
    // "Aa" and "BB" share the classic 31-based string hash; marks are kept by full name.
    KRSoundBus bus;
    bus.setSends({ "Aa", "BB" });
    ASSERT_TRUE(bus.addAutomationMark({ 0, 0.25f }, "volumeForSend:Aa"));
    ASSERT_TRUE(bus.addAutomationMark({ 0, 0.75f }, "volumeForSend:BB"));
    EXPECT_EQ(bus.valueOfAutomationParameter("volumeForSend:Aa", 0), 0.25f);
    EXPECT_EQ(bus.valueOfAutomationParameter("volumeForSend:BB", 0), 0.75f);
}

TEST(KRSoundBus, SendsAndOutput)
{
    KRSoundBus bus;
    bus.setSends({ "bus1-2" });
    EXPECT_EQ(bus.sends(), std::vector<std::string> { "bus1-2" });
    EXPECT_EQ(bus.volumeForSend("bus1-2"), 1.0f);
    ASSERT_NE(bus.informationForParameter("volumeForSend:bus1-2"), nullptr);
    EXPECT_EQ((*bus.informationForParameter("volumeForSend:bus1-2"))["Title"].stringValue(), "Aux bus1-2");
    bus.setVolumeForSend(0.3f, "bus1-2");
    bus.setSends({ "bus1-2", "bus3-4" });
    EXPECT_EQ(bus.volumeForSend("bus1-2"), 0.3f) << "levels of kept sends stay";
    bus.setSends({});
    EXPECT_TRUE(bus.sends().empty());
    // Dropping a send also removes its parameter, and an unknown send reads as 0, not the 1.0 that
    // a new send starts with.
    EXPECT_EQ(bus.informationForParameter("volumeForSend:bus1-2"), nullptr);
    EXPECT_EQ(bus.volumeForSend("bus5-6"), 0.0f);

    // Routing the output to a send target drops the send, keeps its parameter.
    bus.setSends({ "bus3-4" });
    // After setOutput, the send's parameter stays, and its name and the bus volume refer to the
    // same level.
    bus.setOutput("bus3-4");
    EXPECT_TRUE(bus.sends().empty());
    EXPECT_NE(bus.informationForParameter("volumeForSend:bus3-4"), nullptr);
    bus.setVolumeForSend(0.5f, "bus3-4");
    EXPECT_EQ(bus.volume(), 0.5f) << "the output's level is the bus volume";
    EXPECT_EQ(bus.volumeForSend("bus3-4"), 0.5f);
}

TEST(KRSoundBus, NoOutputNeverEqualsAnything)
{
    KRSoundBus a, b;
    EXPECT_FALSE(a.output().has_value());
    EXPECT_FALSE(a.input().has_value());
    // An empty string is an ordinary send name here; only an absent output maps onto the bus
    // volume.
    a.setVolumeForSend(0.25f, "");
    EXPECT_EQ(a.volume(), 1.0f) << "an empty name is not the missing output";
    EXPECT_EQ(a.volumeForSend(""), 0.25f);
    EXPECT_NE(a.input(), std::optional<std::string>(""));
}

TEST(KRSoundBus, RenderThreadReadsPublishedMarks)
{
    KRSoundBus bus;
    bus.addAutomationMark({ 1, 0.0f }, "volume");
    bus.addAutomationMark({ 3, 1.0f }, "volume");
    bus.setAutomationParameterEnabled("volume", true);
    {
        // The snapshot is taken after enabling, so it carries both the marks and the enabled flag,
        // and it interpolates like the bus: 0.5 at t = 2.
        auto snapshot = bus.automationSnapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_FLOAT_EQ(snapshot->valueAt("volume", 2.0), 0.5f);
        EXPECT_TRUE(snapshot->find("volume")->enabled);
        EXPECT_TRUE(std::isnan(snapshot->valueAt("rightPan", 2.0)));
        EXPECT_EQ(snapshot->find("nothing"), nullptr);
    }
    // Removing a parameter republishes the snapshot, so a fresh snapshot no longer finds it.
    bus.removeAutomationParameter("volume");
    EXPECT_EQ(bus.automationSnapshot()->find("volume"), nullptr);
}
