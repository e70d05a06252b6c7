#include "KRTransportClock.h"

#include <gtest/gtest.h>

// A graph placed some frames after a render's start (to render a block of the range on
// a thread of its own) stands where the graph that rendered those frames from the start
// stands: the same frame and the same seconds to the bit, also where the start's
// seconds times the rate are no whole number.
TEST(KRTransportClock, ASeekWithFramesAfterStandsWhereTheFramesRenderedSinceTheSeekLeaveIt)
{
    constexpr uint64_t kCycle = 4096, kBlock = 16 * kCycle;
    for (const double start : { 0.0, 1.0 / 3.0, 0.1, 12.3456789, 7.0 }) {
        SCOPED_TRACE(start);
        KRTransportClock continuous(44100), placed(44100);
        continuous.seek(start);
        for (uint64_t frames = 0; frames < 4 * kBlock; frames += kCycle) {
            continuous.beginCycle();
            if (frames % kBlock == 0) {
                placed.seek(start, frames);
                EXPECT_EQ(placed.currentPosition(), start + double(frames) / 44100);
                placed.beginCycle();
                EXPECT_EQ(placed.cycleFrame(), continuous.cycleFrame());
                EXPECT_EQ(placed.cyclePosition(), continuous.cyclePosition());
                EXPECT_EQ(placed.currentPosition(), continuous.currentPosition());
            }
            continuous.endCycle(kCycle);
        }
    }
}
