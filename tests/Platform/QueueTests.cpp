/*
 * Tests the two dispatch queues: GlobalQueue runs tasks concurrently on worker threads and
 * asyncThenMain delivers each result on the main thread, while a named SerialQueue runs its tasks
 * one at a time in submission order. The global test pumps MainRunLoop::main() to receive results
 * and resets it on both sides so that leftover work cannot reach other tests.
 */
#include "GlobalQueue.h"
#include "SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

TEST(GlobalQueue, RunsConcurrentlyAndPostsResultsBackToMain)
{
    MainRunLoop& loop = MainRunLoop::main();
    loop.resetForTesting();
    // Two tasks that each wait for the other can only finish on two threads.
    std::atomic<int> arrived { 0 };
    std::atomic<int> finished { 0 };
    // Each task spins until both have arrived, so on a single worker they would never finish;
    // finishing shows they ran on two threads at once.
    for (int i = 0; i < 2; ++i)
        GlobalQueue::async([&] {
            ++arrived;
            while (arrived < 2)
                std::this_thread::yield();
            ++finished;
        });
    std::vector<int> results;
    bool resultOnMain = true;
    // Results are the squares 0 to 81; their arrival order is not fixed, hence the sort, after
    // which the last is 9 * 9 = 81.
    for (int i = 0; i < 10; ++i)
        GlobalQueue::asyncThenMain([i] { return std::make_unique<int>(i * i); },
            [&](std::unique_ptr<int> square) {
                resultOnMain = resultOnMain && MainRunLoop::isMainThread();
                results.push_back(*square);
            },
            QueuePriority::Background);
    EXPECT_TRUE(loop.runUntil([&] { return finished == 2 && results.size() == 10; }, 10));
    EXPECT_TRUE(resultOnMain);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results.back(), 81);
    loop.resetForTesting();
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder)
{
    std::vector<int> order;
    std::atomic<int> running { 0 };
    bool overlapped = false;
    {
        SerialQueue queue("waveforms");
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                // fetch_add returning anything but 0 means another task was running at the same
                // time.
                overlapped = overlapped || running.fetch_add(1) != 0;
                order.push_back(i);
                running.fetch_sub(1);
            });
        int seen = -1;
        // A sync call from outside waits behind the 200 queued tasks, so seen is 200; the inner
        // sync on the same queue runs inline instead of waiting for itself.
        queue.sync([&] {
            EXPECT_TRUE(queue.isCurrent());
            queue.sync([&] { seen = int(order.size()); }); // inline on its own queue
        });
        EXPECT_EQ(seen, 200);
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 50; ++i)
            queue.async([&, i] { order.push_back(200 + i); });
    } // destruction runs what is queued
    ASSERT_EQ(order.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(overlapped);
}
