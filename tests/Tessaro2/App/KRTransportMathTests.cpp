/*
 * Table tests for the transport's pure arithmetic: turning a playhead time into bar, beat, clock
 * and sample-frame text, jumping to bar starts, and mapping the rate and pitch knobs both ways.
 * Each case lists its inputs next to the expected results, and SCOPED_TRACE marks which row
 * failed.
 */
#include "KRTransportMath.h"

#include <gtest/gtest.h>

using namespace KRTransportMath;

TEST(KRTransportMath, PositionDisplayReadsBarBeatClockAndFrame)
{
    struct Case {
        double seconds, tempo;
        unsigned beats;
        const char *measure, *beat, *time, *frame;
    };
    // At 120 BPM a beat lasts 0.5 s. For example, 2.0 s is 4 beats, so bar 2 beat 1, and 2.0 ×
    // 44100 = 88200 frames. At 3661.5 s there are 7323 beats, which makes 1830 whole bars plus 3
    // beats, so bar 1831 beat 4. Negative times read as zero, and a zero tempo keeps bar and beat
    // at 1 while the clock and frame still follow the seconds.
    const Case cases[] = {
        { 0, 120, 4, "1", "1", "0:00:00:000", "0" },
        { 2.0, 120, 4, "2", "1", "0:00:02:000", "88200" },
        { 2.5, 120, 4, "2", "2", "0:00:02:500", "110250" },
        { 3661.5, 120, 4, "1831", "4", "1:01:01:500", "161472150" },
        { 2.5, 120, 0, "1", "6", "0:00:02:500", "110250" }, // no bars: beats count on
        { 1.9999, 120, 3, "2", "1", "0:00:01:999", "88195" }, // 3/4: beat 3 is bar 2
        { -1.0, 120, 4, "1", "1", "0:00:00:000", "0" },
        { 5.0, 0, 4, "1", "1", "0:00:05:000", "220500" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const KRPositionDisplay display = positionDisplay(c.seconds, c.tempo, c.beats, 44100);
        EXPECT_EQ(c.measure, display.measure);
        EXPECT_EQ(c.beat, display.beat);
        EXPECT_EQ(c.time, display.time);
        EXPECT_EQ(c.frame, display.frame);
    }
}

TEST(KRTransportMath, BarJumpsGoToBarStarts)
{
    struct Case {
        double seconds, tempo;
        unsigned beats;
        double back, forward;
    };
    // At 120 BPM in 4, a bar lasts 2 s. Going back from 2.5 s lands on 2.0 s, but from exactly 2.0
    // s it lands on the bar before. At 90 BPM in 3 a bar also lasts 2 s, and going back from 4.1
    // s, just past a bar start, lands on 2.0 s. With no beats per bar, both jumps give 0.
    const Case cases[] = {
        { 2.5, 120, 4, 2.0, 4.0 }, { 2.0, 120, 4, 0.0, 4.0 }, { 0.0, 120, 4, 0.0, 2.0 }, { 1.0, 120, 4, 0.0, 2.0 },
        { 4.1, 90, 3, 2.0, 6.0 }, { 2.5, 120, 0, 0.0, 0.0 }, { 3.0, 0, 4, 3.0, 3.0 }, // no tempo: nowhere to jump
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.tempo << " BPM in " << c.beats);
        EXPECT_DOUBLE_EQ(c.back, barBack(c.seconds, c.tempo, c.beats));
        EXPECT_DOUBLE_EQ(c.forward, barForward(c.seconds, c.tempo, c.beats));
    }
}

TEST(KRTransportMath, KnobsMapToRateAndPitchAndBack)
{
    struct Case {
        float pan, rate, cents;
    };
    // The rate runs linearly from 1 to 4 over the positive half of the knob (0.5 gives 1 + 0.5 × 3
    // = 2.5) and from 1 down to 0.25 over the negative half (−0.5 gives 0.625). Cents run linearly
    // over ±2400, so 0.05 gives 120. Values of ±0.04 snap to the centre.
    const Case cases[] = { { 0.04f, 1.0f, 0.0f }, { -0.04f, 1.0f, 0.0f }, { -1.0f, 0.25f, -2400.0f },
        { 1.0f, 4.0f, 2400.0f }, { 0.5f, 2.5f, 1200.0f }, { -0.5f, 0.625f, -1200.0f }, { 0.05f, 1.15f, 120.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pan);
        EXPECT_FLOAT_EQ(c.rate, rateForKnob(c.pan));
        EXPECT_FLOAT_EQ(c.cents, centsForKnob(c.pan));
        // The knob shows again where the user left it (snapped near the centre).
        EXPECT_NEAR(snappedKnob(c.pan), knobForRate(rateForKnob(c.pan)), 1e-6);
        EXPECT_NEAR(snappedKnob(c.pan), knobForCents(centsForKnob(c.pan)), 1e-6);
    }
    // The inverse clamps at the ends: a rate of 10 reads as the right end, and a rate of zero
    // reads as the centre rather than the left end.
    EXPECT_FLOAT_EQ(-1.0f, knobForRate(0.25f));
    EXPECT_FLOAT_EQ(0.0f, knobForRate(0.0f));
    EXPECT_FLOAT_EQ(1.0f, knobForRate(10.0f));
}
