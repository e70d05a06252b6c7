/*
 * Tests CoalescingPoster, which queues notifications for a NotificationCenter and delivers them
 * when the main run loop is drained. Posts with the same name and object made before delivery
 * collapse into one delivery that carries the first userInfo. A posted shared object is kept alive
 * until it is delivered. A repost from a handler on the delivering thread is absorbed, while one
 * from another thread gets a second delivery. The fixture resets the shared loop and gives it a
 * fake clock before and after each test.
 */
#include "CoalescingPoster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CoalescingPosterTest : public ::testing::Test {
protected:
    // The loop is process-wide, so work queued by another test is cleared before and after each
    // test.
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
    }
    void TearDown() override { loop.resetForTesting(); }

    MainRunLoop& loop = MainRunLoop::main();
    NotificationCenter center;
    // Declared after center and loop, so both exist when the poster is constructed from them.
    CoalescingPoster poster { center, loop };
};

// Builds the userInfo {"Level": level} whose value the observer records.
Value info(const char* level) { return Value(Value::Dictionary { { "Level", Value(level) } }); }

} // namespace

TEST_F(CoalescingPosterTest, ABurstForOneObjectDeliversOnceWithTheFirstUserInfo)
{
    int track1 = 0, track2 = 0;
    std::vector<std::string> heard;
    center.addObserver("SoundTrack.parameters.didChange", nullptr, [&](const Notification& n) {
        heard.push_back((n.object == &track1 ? "t1:" : "t2:") + n.userInfo["Level"].stringValue());
    });
    poster.post("SoundTrack.parameters.didChange", &track1, info("A"));
    poster.post("SoundTrack.parameters.didChange", &track1, info("B"));
    poster.post("SoundTrack.parameters.didChange", &track2, info("C"));
    poster.post("SoundTrack.parameters.didChange", &track1, info("D"));
    EXPECT_TRUE(heard.empty()) << "delivered before the poster's pass ended";
    loop.drain();
    // B and D repeat track1's pending post and are dropped, keeping A; track2 counts as a separate
    // object, so C is delivered too.
    EXPECT_EQ(heard, (std::vector<std::string> { "t1:A", "t2:C" }));

    // Once delivered, the next post is a new delivery.
    poster.post("SoundTrack.parameters.didChange", &track1, info("E"));
    loop.drain();
    EXPECT_EQ(heard.back(), "t1:E");
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(CoalescingPosterTest, KeepsTheObjectAliveUntilDelivery)
{
    auto bus = std::make_shared<int>(7);
    std::weak_ptr<int> weak = bus;
    int seen = 0;
    center.addObserver("SoundTrack.didAppear", nullptr, [&](const Notification& n) {
        seen = *std::static_pointer_cast<int>(n.retainedObject);
        EXPECT_EQ(n.object, n.retainedObject.get());
    });
    // The poster holds the only strong reference until delivery; once drained it lets go, so weak
    // expires.
    poster.post("SoundTrack.didAppear", std::move(bus));
    EXPECT_FALSE(weak.expired());
    loop.drain();
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(weak.expired());
}

TEST_F(CoalescingPosterTest, AHandlerPostingAgainIsAbsorbedWithoutDeadlock)
{
    int model = 0;
    int deliveries = 0;
    center.addObserver("Model.stateDidChange", &model, [&](const Notification&) {
        ++deliveries;
        // Reposting the name being delivered, from its own handler, is absorbed: deliveries stays
        // at 1.
        poster.post("Model.stateDidChange", &model);
        // A different name posted from the handler is still delivered within the same drain.
        poster.post("SoundTrack.didAppear", &model);
    });
    int others = 0;
    center.addObserver("SoundTrack.didAppear", &model, [&](const Notification&) { ++others; });
    poster.post("Model.stateDidChange", &model);
    loop.drain();
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(others, 1);
}

TEST_F(CoalescingPosterTest, PostsFromManyThreadsCoalesceAndNoneIsLost)
{
    int model = 0;
    std::atomic<int> deliveries { 0 };
    center.addObserver("Model.stateDidChange", &model, [&](const Notification&) { ++deliveries; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                poster.post("Model.stateDidChange", &model);
        });
    for (auto& thread : threads)
        thread.join();
    loop.drain();
    // 4000 posts from four threads before the drain give exactly one delivery.
    EXPECT_EQ(deliveries, 1);
}

TEST_F(CoalescingPosterTest, APostFromAnotherThreadDuringDeliveryGetsItsOwnDelivery)
{
    int model = 0;
    int deliveries = 0;
    center.addObserver("Model.stateDidChange", &model, [&](const Notification&) {
        if (++deliveries == 1) {
            // A post from another thread during the first delivery gets a delivery of its own in
            // the same drain, unlike the same-thread repost above.
            std::thread background([&] { poster.post("Model.stateDidChange", &model); });
            background.join();
        }
    });
    poster.post("Model.stateDidChange", &model);
    loop.drain();
    EXPECT_EQ(deliveries, 2);
}
