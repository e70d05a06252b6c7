/*
 * Tests the process-wide MainRunLoop on a fake clock that starts at 100 s, so every fire date is
 * 100 plus the scheduled interval. Timers must fire in date order, obey invalidation from inside
 * and outside their callbacks, and keep a run-loop-owned DisplayLink ticking at 60 Hz. Dispatched
 * blocks run in passes, and end-of-pass callbacks close each pass. Other tests cover the wake
 * handler and nextDeadline for work from other threads, dispatchSync's exceptions and dropped
 * blocks, and one timer on the real clock. Each test resets the loop before and after it, so
 * nothing queued leaks into the next test.
 */
#include "MainRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

class MainRunLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loop is a singleton shared by all tests, so timers and blocks left by an earlier
        // test are dropped here.
        loop.resetForTesting();
        loop.useFakeClock(100);
    }
    void TearDown() override { loop.resetForTesting(); }
    MainRunLoop& loop = MainRunLoop::main();
};

} // namespace

TEST_F(MainRunLoopTest, TimersFireInOrderOfTheirFireDates)
{
    std::string fired;
    std::vector<double> times;
    auto record = [&](char name) {
        return [&, name](Timer&) {
            fired += name;
            times.push_back(loop.now());
        };
    };
    auto c = loop.scheduleTimer(3.0, false, record('c'));
    auto a = loop.scheduleTimer(1.0, false, record('a'));
    auto r = loop.scheduleTimer(1.5, true, record('r'));
    auto b = loop.scheduleTimer(2.0, false, record('b'));
    auto b2 = loop.scheduleTimer(2.0, false, record('B')); // same date: scheduling order

    loop.advance(0.99);
    EXPECT_EQ(fired, "");
    // From 100.99 to 103.5: a fires at 101, r at 101.5, b and B at 102, then c and r's second fire
    // both at 103. r's third fire at 104.5 lies beyond the window.
    loop.advance(2.51); // to 103.5
    EXPECT_EQ(fired, "arbBcr");
    EXPECT_EQ(times, (std::vector<double> { 101, 101.5, 102, 102, 103, 103 }));
    EXPECT_FALSE(a->isValid());
    // A one-shot timer is invalid once it has fired; a repeating one stays valid until
    // invalidated.
    EXPECT_TRUE(r->isValid());

    r->invalidate();
    loop.advance(10);
    EXPECT_EQ(fired, "arbBcr");
}

TEST_F(MainRunLoopTest, RescheduledOneShotTimerPushesItsFireBack)
{
    // The 2.0 s debounce pattern: each new request invalidates the pending timer.
    int builds = 0;
    std::shared_ptr<Timer> pending;
    auto request = [&] {
        if (pending)
            pending->invalidate();
        pending = loop.scheduleTimer(2.0, false, [&](Timer&) { ++builds; });
    };
    // Trace: the first timer would fire at 102, but the request at 101.5 replaces it with one due
    // at 103.5, so nothing fires by 103 and exactly one build runs at 103.5.
    request();
    loop.advance(1.5);
    request();
    loop.advance(1.5);
    EXPECT_EQ(builds, 0);
    loop.advance(0.5);
    EXPECT_EQ(builds, 1);
}

TEST_F(MainRunLoopTest, TimerMayInvalidateItselfAndOthers)
{
    int ticks = 0;
    std::shared_ptr<Timer> other = loop.scheduleTimer(0.5, false, [&](Timer&) { ADD_FAILURE() << "invalidated"; });
    // Ticks come at 100.25, 100.5 and 100.75. The first tick invalidates `other` before its 100.5
    // date, and the third stops itself, so five seconds still give only three ticks.
    auto repeating = loop.scheduleTimer(0.25, true, [&](Timer& self) {
        if (++ticks == 1)
            other->invalidate();
        if (ticks == 3)
            self.invalidate();
    });
    loop.advance(5);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(repeating->isValid());
}

TEST_F(MainRunLoopTest, BlocksRunInOrderInALaterPass)
{
    std::string order;
    loop.dispatchAsync([&] {
        order += '1';
        loop.dispatchAsync([&] { order += '3'; });
    });
    loop.dispatchAsync([&] { order += '2'; });
    EXPECT_EQ(order, "");
    // A pass runs only the blocks queued before it started; '3', queued during the pass, waits for
    // a later pass, and drain keeps running passes until none are left.
    loop.runPending();
    EXPECT_EQ(order, "12");
    loop.drain();
    EXPECT_EQ(order, "123");
}

TEST_F(MainRunLoopTest, EndOfPassCallbacksCloseTheirPass)
{
    std::string order;
    // Outside a pass: runs before the next pass's work.
    loop.atEndOfPass([&] { order += 'o'; });
    loop.dispatchAsync([&] {
        order += 'b';
        loop.atEndOfPass([&] { order += 'e'; });
        loop.dispatchAsync([&] { order += 'n'; });
    });
    // 'o', registered outside any pass, runs before this pass's blocks. 'e', registered during the
    // pass, runs after the pass's blocks, ahead of 'n' in the next pass.
    loop.runPending();
    EXPECT_EQ(order, "obe");
    loop.runPending();
    EXPECT_EQ(order, "oben");
}

TEST_F(MainRunLoopTest, DisplayLinkTicksAtSixtyHertzUntilInvalidated)
{
    std::vector<double> stamps;
    auto link = DisplayLink::create([&](DisplayLink& l) { stamps.push_back(l.timestamp()); });
    std::weak_ptr<DisplayLink> weak = link;
    // The weak pointer stays unexpired after this reset, so the loop holds the link; it lets go
    // only after invalidate.
    link.reset(); // the run loop keeps a scheduled link alive
    loop.advance(0.5);
    // Half a second at 60 Hz is 30 ticks; the later 0.1 s adds 6, and paused time adds none.
    ASSERT_EQ(stamps.size(), 30u);
    EXPECT_NEAR(stamps[1] - stamps[0], 1.0 / 60, 1e-9);
    ASSERT_FALSE(weak.expired());
    weak.lock()->setPaused(true);
    loop.advance(0.5);
    EXPECT_EQ(stamps.size(), 30u);
    weak.lock()->setPaused(false);
    loop.advance(0.1);
    EXPECT_EQ(stamps.size(), 36u);
    weak.lock()->invalidate();
    loop.advance(1);
    EXPECT_EQ(stamps.size(), 36u);
    EXPECT_TRUE(weak.expired());
}

TEST_F(MainRunLoopTest, WakeHandlerHearsWorkFromOtherThreads)
{
    std::atomic<int> wakes { 0 };
    loop.setWakeHandler([&] { ++wakes; });
    std::atomic<int> ran { 0 };
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            loop.dispatchAsync([&] { ++ran; });
    });
    worker.join();
    EXPECT_GE(wakes.load(), 1);
    // While blocks are queued the loop reports a deadline; it has none once they have all run.
    EXPECT_TRUE(loop.nextDeadline().has_value());
    EXPECT_TRUE(loop.runUntil([&] { return ran == 100; }, 5));
    EXPECT_FALSE(loop.nextDeadline().has_value());

    const int before = wakes;
    auto later = loop.scheduleTimer(5, false, [](Timer&) {});
    // The new timer becomes the earliest deadline, so the loop is woken once; a later timer leaves
    // the earliest deadline as it was and wakes nothing.
    EXPECT_EQ(wakes, before + 1);
    EXPECT_EQ(loop.nextDeadline(), 105.0);
    auto evenLater = loop.scheduleTimer(9, false, [](Timer&) {});
    EXPECT_EQ(wakes, before + 1); // the earliest deadline did not move
}

TEST_F(MainRunLoopTest, DispatchSyncFromABackgroundThreadRunsOnMain)
{
    bool onMain = false;
    std::atomic<bool> finished { false };
    std::thread worker([&] {
        // onMain is written on the main thread and read only after the join.
        MainRunLoop::main().dispatchSync([&] { onMain = MainRunLoop::isMainThread(); });
        finished = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return finished.load(); }, 5));
    worker.join();
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(MainRunLoop::isMainThread());
}

TEST_F(MainRunLoopTest, DispatchSyncHandsBackWhatTheBlockThrowsOrThatItNeverRan)
{
    std::atomic<int> finished { 0 };
    std::atomic<bool> queueSecond { false };
    std::string thrown, dropped;
    std::thread worker([&] {
        try {
            loop.dispatchSync([] { throw std::runtime_error("no session"); });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        ++finished;
        while (!queueSecond)
            std::this_thread::yield();
        try {
            loop.dispatchSync([] {});
        } catch (const std::future_error&) {
            dropped = "dropped";
        }
        ++finished;
    });
    // A waiter left asleep cannot be joined: the test ends the process instead.
    auto waitFor = [&](int count, auto step) {
        for (int i = 0; i < 3000 && finished.load() < count; ++i)
            step();
        if (finished.load() < count) {
            ADD_FAILURE() << "a waiter of dispatchSync sleeps for ever";
            std::fflush(nullptr);
            std::_Exit(1);
        }
    };
    bool ranWithoutThrowing = true;
    waitFor(1, [&] {
        try {
            // The thrown exception travels back to the worker's dispatchSync, so runUntil itself
            // must not throw here.
            loop.runUntil([&] { return finished.load() >= 1; }, 0.01);
        } catch (...) {
            ranWithoutThrowing = false;
        }
    });
    EXPECT_TRUE(ranWithoutThrowing) << "the block's exception belongs to the waiter";
    // The second block is queued and then dropped unrun.
    queueSecond = true;
    // Waits until the second block is queued, seen as a pending deadline; resetForTesting then
    // drops it unrun, and the worker's dispatchSync throws std::future_error.
    for (int i = 0; i < 3000 && !loop.nextDeadline(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop.resetForTesting();
    waitFor(2, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    worker.join();
    EXPECT_EQ(thrown, "no session");
    EXPECT_EQ(dropped, "dropped");
}

TEST(MainRunLoopRealClock, TimerFiresAfterItsIntervalOfRealTime)
{
    MainRunLoop& loop = MainRunLoop::main();
    loop.resetForTesting();
    const double start = loop.now();
    double firedAt = 0;
    auto timer = loop.scheduleTimer(0.05, false, [&](Timer&) { firedAt = loop.now(); });
    EXPECT_TRUE(loop.runUntil([&] { return firedAt > 0; }, 5));
    // On the real clock a timer never fires before its interval has passed, though it may fire
    // later.
    EXPECT_GE(firedAt - start, 0.05);
    loop.resetForTesting();
}
