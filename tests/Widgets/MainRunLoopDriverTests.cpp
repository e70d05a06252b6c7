/*
 * Checks that the installed driver lets Qt's own event loop service the main run loop. A block
 * dispatched from a worker thread must run on the main thread, and timers and display links must
 * fire while only Qt events are processed. SetUp resets the run loop before installing the driver,
 * and TearDown uninstalls it before resetting, so no driver outlives its test.
 */
#include "WidgetTestSupport.h"

#include "MainRunLoop.h"
#include "VNMainRunLoopDriver.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace {

class MainRunLoopDriverTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        MainRunLoop::main().resetForTesting();
        VNMainRunLoopDriver::install();
    }
    void TearDown() override
    {
        VNMainRunLoopDriver::uninstall();
        MainRunLoop::main().resetForTesting();
        WidgetTest::TearDown();
    }
    // Spins Qt's event loop (never the run loop itself) until done or 5 s pass.
    static bool spinQtUntil(const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        // Each call waits up to 20 ms for an event instead of spinning; `done` is checked once
        // more after the deadline so a late success still counts.
        while (!done() && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return done();
    }
};

TEST_F(MainRunLoopDriverTest, QtsEventLoopRunsBlocksFromOtherThreadsOnTheMainThread)
{
    std::atomic<bool> ran { false };
    std::atomic<bool> onMain { false };
    std::thread worker([&] {
        MainRunLoop::main().dispatchAsync([&] {
            // Read inside the block, so it reports the thread that ran the block, not the one that
            // queued it.
            onMain = MainRunLoop::isMainThread();
            ran = true;
        });
    });
    // Joined first, so the block is only queued when the main thread starts processing Qt events,
    // and has to run from there.
    worker.join();
    ASSERT_TRUE(spinQtUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onMain);
}

TEST_F(MainRunLoopDriverTest, TimersAndDisplayLinksFireInsideQtsEventLoop)
{
    int timerFires = 0;
    int frames = 0;
    auto timer = MainRunLoop::main().scheduleTimer(0.03, true, [&](Timer&) { ++timerFires; });
    auto link = DisplayLink::create([&](DisplayLink&) { ++frames; });
    // The 0.03 s repeating timer needs three fires and the link ten frames, and both can only
    // advance while Qt processes events here.
    ASSERT_TRUE(spinQtUntil([&] { return timerFires >= 3 && frames >= 10; }));
    timer->invalidate();
    link->invalidate();
    const int framesAtStop = frames;
    QElapsedTimer clock;
    clock.start();
    // After both are invalidated, a further 100 ms of events must add no frames.
    while (clock.elapsed() < 100)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(frames, framesAtStop);
}

} // namespace
