#include "MainRunLoop.h"
#include "RealtimeGuard.h"
#include "SnapshotPublisher.h"
#include "SpscQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpscQueue, KeepsOrderAcrossThreadsAndRefusesWhenFull)
{
    SpscQueue<uint64_t> queue(7);
    EXPECT_GE(queue.capacity(), 7u);
    for (uint64_t i = 0; i < queue.capacity(); ++i)
        EXPECT_TRUE(queue.push(i));
    EXPECT_FALSE(queue.push(uint64_t(99)));
    uint64_t value = 0;
    for (uint64_t i = 0; i < queue.capacity(); ++i) {
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(queue.pop(value));

    // A producer and a consumer racing through many wraps: every value arrives once, in order.
    constexpr uint64_t kCount = 200000;
    std::thread producer([&] {
        for (uint64_t i = 1; i <= kCount;)
            if (queue.push(i))
                ++i;
    });
    uint64_t expected = 1;
    while (expected <= kCount) {
        if (queue.pop(value)) {
            ASSERT_EQ(value, expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(queue.empty());
}

TEST(SpscQueue, PushAndPopNeverAllocateOrLock)
{
    struct Command {
        int kind = 0;
        double value = 0;
    };
    SpscQueue<Command> queue(16);
    RealtimeGuard guard;
    for (int round = 0; round < 100; ++round) {
        queue.push(Command { round, 0.5 });
        Command out;
        queue.pop(out);
        EXPECT_EQ(out.kind, round);
    }
    EXPECT_EQ(guard.violations(), 0u);
}

// A snapshot whose every element must equal its generation: a reader that sees a
// mix, or memory already freed (ASan), has caught a fault of the publisher.
struct Plan {
    uint64_t generation;
    std::vector<uint64_t> values;
};

std::unique_ptr<const Plan> makePlan(uint64_t generation)
{
    return std::make_unique<const Plan>(Plan { generation, std::vector<uint64_t>(64, generation) });
}

TEST(SnapshotPublisher, ReadersSeeWholeSnapshotsWhileTheMainThreadRepublishes)
{
    SnapshotPublisher<Plan> publisher(makePlan(0));
    std::atomic<bool> done { false };
    std::atomic<uint64_t> reads { 0 };
    std::atomic<uint64_t> faults { 0 };
    std::atomic<uint64_t> guardViolations { 0 };

    auto reader = [&] {
        RealtimeGuard guard;
        uint64_t lastSeen = 0;
        while (!done.load(std::memory_order_relaxed)) {
            auto plan = publisher.read();
            for (uint64_t v : plan->values)
                if (v != plan->generation)
                    faults.fetch_add(1);
            if (plan->generation < lastSeen)
                faults.fetch_add(1); // snapshots never go back in time
            lastSeen = plan->generation;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
        guardViolations += guard.violations();
    };
    // A reader that keeps its snapshot from pass to pass, as a track's player does.
    auto heldReader = [&] {
        RealtimeGuard guard;
        SnapshotPublisher<Plan>::HeldRead held;
        uint64_t lastSeen = 0;
        while (!done.load(std::memory_order_relaxed)) {
            held.refresh(publisher);
            const Plan* plan = held.get();
            for (uint64_t v : plan->values)
                if (v != plan->generation)
                    faults.fetch_add(1);
            if (plan->generation < lastSeen)
                faults.fetch_add(1);
            lastSeen = plan->generation;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
        held.release();
        guardViolations += guard.violations();
    };
    std::thread renderThread(reader);
    std::thread offlineThread(reader);
    std::thread keepingThread(heldReader);

    for (uint64_t generation = 1; generation <= 20000; ++generation) {
        publisher.publish(makePlan(generation));
        if (generation % 16 == 0)
            collectRetiredSnapshots(); // what the 60 Hz main-loop timer does
    }
    while (reads.load() < 1000)
        std::this_thread::yield();
    done = true;
    renderThread.join();
    offlineThread.join();
    keepingThread.join();

    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(guardViolations.load(), 0u);
    publisher.collectRetired();
    EXPECT_EQ(publisher.retiredCount(), 0u);
    EXPECT_EQ(publisher.latest()->generation, 20000u);
}

TEST(SnapshotPublisher, ASnapshotHeldByAReaderIsNotFreedUntilItsScopeEnds)
{
    SnapshotPublisher<Plan> publisher(makePlan(1));
    std::optional<SnapshotPublisher<Plan>::ReadScope> held;
    std::thread([&] { held.emplace(publisher.read()); }).join();

    publisher.publish(makePlan(2));
    for (int i = 0; i < 5; ++i)
        publisher.collectRetired();
    EXPECT_EQ(publisher.retiredCount(), 1u);
    EXPECT_EQ((*held)->values[63], 1u); // still readable: ASan would report a use after free

    auto fresh = publisher.read();
    EXPECT_EQ(fresh->generation, 2u);
    held.reset();
    publisher.collectRetired();
    EXPECT_EQ(publisher.retiredCount(), 0u);
}

// A reader that keeps its snapshot from pass to pass reads anew only after a publish,
// and lets the collector free the old one a pass after it did.
TEST(SnapshotPublisher, AHeldReadKeepsItsSnapshotUntilAnotherIsPublished)
{
    SnapshotPublisher<Plan> publisher(makePlan(1));
    SnapshotPublisher<Plan>::HeldRead reader;
    EXPECT_TRUE(reader.refresh(publisher));
    EXPECT_FALSE(reader.refresh(publisher)) << "nothing published: the same snapshot";
    const Plan* first = reader.get();
    publisher.publish(makePlan(2));
    for (int i = 0; i < 5; ++i)
        publisher.collectRetired();
    EXPECT_EQ(publisher.retiredCount(), 1u) << "still held";
    EXPECT_EQ(first->values[63], 1u); // ASan would report a use after free
    EXPECT_TRUE(reader.refresh(publisher));
    EXPECT_EQ(reader.get()->generation, 2u);
    for (int pass = 0; pass < 4 && publisher.retiredCount(); ++pass) {
        publisher.collectRetired();
        EXPECT_FALSE(reader.refresh(publisher));
    }
    EXPECT_EQ(publisher.retiredCount(), 0u);
    // Let go, it holds nothing back.
    publisher.publish(makePlan(3));
    reader.release();
    publisher.collectRetired();
    EXPECT_EQ(publisher.retiredCount(), 0u);
}

TEST(SnapshotPublisher, TheMainRunLoopCollectsRetiredSnapshotsByItself)
{
    auto& loop = MainRunLoop::main();
    loop.resetForTesting();
    loop.useFakeClock();
    SnapshotPublisher<Plan> publisher(makePlan(1));
    publisher.publish(makePlan(2));
    publisher.publish(makePlan(3));
    EXPECT_EQ(publisher.retiredCount(), 2u);
    {
        // A reader inside its scope holds back collection (never longer than a render
        // cycle in practice); what it reads stays valid.
        auto held = publisher.read();
        loop.advance(0.1);
        publisher.publish(makePlan(4));
        loop.advance(0.1);
        EXPECT_EQ(held->generation, 3u);
        EXPECT_EQ(held->values[63], 3u);
    }
    loop.advance(0.1);
    EXPECT_EQ(publisher.retiredCount(), 0u);
    EXPECT_FALSE(loop.nextDeadline()); // nothing left: the timer stopped
    loop.resetForTesting();
}

// Keeps the compiler from eliding an allocation paired with its free.
void* volatile g_sink = nullptr;

TEST(RealtimeGuard, CatchesAllocationsFreesAndBlockingLocksOnItsThreadOnly)
{
    if (!RealtimeGuard::seesAllocations())
        GTEST_SKIP() << "allocations are seen in the sanitized build only";
    std::mutex mutex;
    std::shared_mutex sharedMutex;
    uint64_t afterNew, afterMalloc, afterFree, afterLocks, afterTryLock, violationsBeforeThread, violationsAfterThread;
    {
        RealtimeGuard guard;
        int* fromNew = new int(3);
        g_sink = fromNew;
        afterNew = guard.allocations();
        g_sink = std::malloc(100);
        afterMalloc = guard.allocations();
        std::free(g_sink);
        afterFree = guard.frees();
        mutex.lock();
        mutex.unlock();
        sharedMutex.lock_shared();
        sharedMutex.unlock_shared();
        afterLocks = guard.lockWaits();
        {
            RealtimeGuard::Suspension quiet;
            delete fromNew;
        }
        if (mutex.try_lock()) // never waits, so allowed
            mutex.unlock();
        afterTryLock = guard.lockWaits();

        // What another thread does is not this thread's violation.
        violationsBeforeThread = guard.violations();
        {
            RealtimeGuard::Suspension quiet; // the thread's own creation is ours; its body is not
            std::thread other([] {
                g_sink = new int(4);
                delete static_cast<int*>(g_sink);
            });
            other.join();
        }
        violationsAfterThread = guard.violations();
    }
    EXPECT_EQ(afterNew, 1u);
    EXPECT_EQ(afterMalloc, 2u);
    EXPECT_EQ(afterFree, 1u);
    EXPECT_EQ(afterLocks, 2u);
    EXPECT_EQ(afterTryLock, 2u);
    EXPECT_EQ(violationsAfterThread, violationsBeforeThread);
    {
        RealtimeGuard guard;
        EXPECT_TRUE(RealtimeGuard::isActive());
    }
    EXPECT_FALSE(RealtimeGuard::isActive());
}

// libjack cancels its threads asynchronously, also while one waits for a lock
// through the guard's interposer: the thread must simply go, not end the program.
pthread_mutex_t g_heldMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_aboutToLock { false };

void* lockHeldMutexCancellable(void*)
{
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    g_aboutToLock.store(true);
    pthread_mutex_lock(&g_heldMutex);
    pthread_mutex_unlock(&g_heldMutex);
    return nullptr;
}

TEST(RealtimeGuard, AThreadCancelledWhileWaitingForALockEndsQuietly)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own lock interceptor, which the guard's calls reach, cannot be unwound by an "
                    "asynchronous cancellation";
#endif
    for (int round = 0; round < 20; ++round) {
        pthread_mutex_lock(&g_heldMutex);
        g_aboutToLock.store(false);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, &lockHeldMutexCancellable, nullptr), 0);
        while (!g_aboutToLock.load())
            std::this_thread::yield();
        // Whether it is still on its way in or already waiting, the cancellation
        // unwinds through the interposer.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        pthread_cancel(thread);
        void* result = nullptr;
        pthread_join(thread, &result);
        pthread_mutex_unlock(&g_heldMutex);
        EXPECT_EQ(result, PTHREAD_CANCELED);
    }
}

} // namespace
