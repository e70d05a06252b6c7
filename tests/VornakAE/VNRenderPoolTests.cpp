#include "VNRenderPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct Tally {
    std::vector<std::atomic<int>> calls;
    std::vector<std::thread::id> threads; // which thread did each part
    explicit Tally(size_t parts)
        : calls(parts)
        , threads(parts)
    {
    }
    static void part(void* self, uint32_t index) noexcept
    {
        auto& tally = *static_cast<Tally*>(self);
        tally.threads[index] = std::this_thread::get_id();
        tally.calls[index].fetch_add(1);
    }
};

} // namespace

// Every part of every run is done exactly once, whatever the thread count, the helpers
// asked for and the part count (fewer parts than threads, many more), whether the
// threads waited between runs or slept after a pause; a run returns only once all its
// parts are done; with no helpers asked for, it runs on the calling thread alone.
TEST(VNRenderPool, EachPartOfEachRunIsDoneOnceBeforeTheRunReturns)
{
    for (const unsigned threads : { 1u, 2u, 8u }) {
        VNRenderPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (const unsigned helpers : { 0u, 2u, UINT32_MAX }) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << helpers << " helpers");
            for (int run = 0; run < 300; ++run) {
                const uint32_t parts = uint32_t(run % 23);
                Tally tally(parts);
                if (run % 100 == 99) // long enough for the threads to sleep
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                pool.run(parts, &Tally::part, &tally, helpers);
                for (uint32_t i = 0; i < parts; ++i) {
                    ASSERT_EQ(tally.calls[i].load(), 1) << "run " << run << ", part " << i;
                    if (helpers == 0) {
                        ASSERT_EQ(tally.threads[i], std::this_thread::get_id()) << "run " << run;
                    }
                }
            }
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
