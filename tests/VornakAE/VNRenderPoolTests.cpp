#include "VNRenderPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Tally {
    std::vector<std::atomic<int>> calls;
    explicit Tally(size_t parts)
        : calls(parts)
    {
    }
    static void part(void* self, uint32_t index) noexcept { static_cast<Tally*>(self)->calls[index].fetch_add(1); }
};

} // namespace

// Every part of every run is done exactly once, whatever the thread count and the part
// count (fewer parts than threads, many more), whether the threads spin between runs or
// slept after a pause; a run returns only once all its parts are done.
TEST(VNRenderPool, EachPartOfEachRunIsDoneOnceBeforeTheRunReturns)
{
    for (const unsigned threads : { 1u, 2u, 8u }) {
        SCOPED_TRACE(threads);
        VNRenderPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (int run = 0; run < 300; ++run) {
            const uint32_t parts = uint32_t(run % 23);
            Tally tally(parts);
            if (run % 100 == 99) // long enough for the threads to sleep
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pool.run(parts, &Tally::part, &tally);
            for (uint32_t i = 0; i < parts; ++i)
                ASSERT_EQ(tally.calls[i].load(), 1) << "run " << run << ", part " << i;
        }
    }
}

TEST(VNRenderPool, TheDefaultThreadCountFollowsTheEnvironmentWhenItMakesSense)
{
    unsetenv("TESSARO2_RENDER_THREADS");
    const unsigned processors = VNRenderPool::defaultThreads();
    EXPECT_GE(processors, 1u);
    setenv("TESSARO2_RENDER_THREADS", "3", 1);
    EXPECT_EQ(VNRenderPool::defaultThreads(), 3u);
    for (const char* ignored : { "0", "65", "two", "2x", "" }) {
        setenv("TESSARO2_RENDER_THREADS", ignored, 1);
        EXPECT_EQ(VNRenderPool::defaultThreads(), processors) << ignored;
    }
    unsetenv("TESSARO2_RENDER_THREADS");
}
