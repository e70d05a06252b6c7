#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>

TEST(NotificationCenter, DeliversByNameAndObjectAddress)
{
    NotificationCenter center;
    int track1 = 0, track2 = 0;
    std::string heard;
    center.addObserver("SoundTrack.parameters.didChange", &track1, [&](const Notification& n) {
        heard += "t1:" + n.userInfo["Level"].stringValue() + ";";
    });
    center.addObserver("SoundTrack.parameters.didChange", nullptr, [&](const Notification& n) {
        heard += n.object == &track1 ? "any1;" : "any2;";
    });
    center.addObserver("", &track2, [&](const Notification& n) { heard += "all:" + n.name + ";"; });

    Value info;
    info.set("Level", "high");
    center.post("SoundTrack.parameters.didChange", &track1, info);
    center.post("SoundTrack.parameters.didChange", &track2);
    center.post("resetSelection", &track2);
    center.post("resetSelection", &track1);
    EXPECT_EQ(heard, "t1:high;any1;any2;all:SoundTrack.parameters.didChange;all:resetSelection;");
}

TEST(NotificationCenter, HandlersMayRemoveObserversAndPostAgain)
{
    NotificationCenter center;
    std::string heard;
    NotificationCenter::Token second;
    NotificationCenter::Token first = center.addObserver("A", nullptr, [&](const Notification&) {
        heard += "1";
        center.removeObserver(second);  // removed during the post: not called
        center.post("B");               // nested post
    });
    second = center.addObserver("A", nullptr, [&](const Notification&) { heard += "2"; });
    center.addObserver("B", nullptr, [&](const Notification&) {
        heard += "b";
        center.addObserver("A", nullptr, [&](const Notification&) { heard += "3"; });
    });
    center.post("A");
    EXPECT_EQ(heard, "1b");
    center.removeObserver(first);
    center.removeObserver(first);  // twice is harmless
    center.post("A");
    EXPECT_EQ(heard, "1b3");
}
