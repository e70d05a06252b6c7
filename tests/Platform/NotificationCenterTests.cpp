#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

TEST(NotificationCenter, DeliversByNameAndObjectAddress)
{
    NotificationCenter center;
    int track1 = 0, track2 = 0;
    std::string heard;
    center.addObserver("SoundTrack.parameters.didChange", &track1,
        [&](const Notification& n) { heard += "t1:" + n.userInfo["Level"].stringValue() + ";"; });
    center.addObserver("SoundTrack.parameters.didChange", nullptr,
        [&](const Notification& n) { heard += n.object == &track1 ? "any1;" : "any2;"; });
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
        center.removeObserver(second); // removed during the post: not called
        center.post("B"); // nested post
    });
    second = center.addObserver("A", nullptr, [&](const Notification&) { heard += "2"; });
    center.addObserver("B", nullptr, [&](const Notification&) {
        heard += "b";
        center.addObserver("A", nullptr, [&](const Notification&) { heard += "3"; });
    });
    center.post("A");
    EXPECT_EQ(heard, "1b");
    center.removeObserver(first);
    center.removeObserver(first); // twice is harmless
    center.post("A");
    EXPECT_EQ(heard, "1b3");
}

TEST(NotificationCenter, RemovalWaitsForAHandlerRunningOnAnotherThread)
{
    NotificationCenter center;
    auto owned = std::make_unique<int>(7); // what the handler uses; freed once removal returns
    const int* data = owned.get();
    std::atomic<bool> entered { false }, removing { false }, removed { false }, removedWhileRunning { false };
    std::atomic<int> sum { 0 };
    const NotificationCenter::Token token = center.addObserver("A", nullptr, [&](const Notification&) {
        entered = true;
        while (!removing)
            std::this_thread::yield();
        // Room for a removal that does not wait to return, and free what we use. Bounded, as
        // it must be: a removal that waits returns only after this handler, so waiting here
        // for it to return would never end. A slow machine can only let a faulty removal
        // through, never fail a correct one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        removedWhileRunning = removed.load();
        sum += *data;
    });
    std::thread poster([&] { center.post("A"); });
    while (!entered)
        std::this_thread::yield();
    removing = true;
    center.removeObserver(token);
    removed = true;
    owned.reset();
    poster.join();
    EXPECT_FALSE(removedWhileRunning);
    EXPECT_EQ(sum, 7);

    // A handler that removes its own observer does not wait for itself.
    int calls = 0;
    NotificationCenter::Token self;
    self = center.addObserver("B", nullptr, [&](const Notification&) {
        center.removeObserver(self);
        ++calls;
    });
    center.post("B");
    center.post("B");
    EXPECT_EQ(calls, 1);
}
