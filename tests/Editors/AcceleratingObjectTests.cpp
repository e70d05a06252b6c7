/*
 * Checks how KRAcceleratingObject moves under constant acceleration, when and where it comes to
 * rest, and how adjustAccelerationToStopAtPosition picks a deceleration. Also checks that
 * non-finite state never yields NaN positions.
 */
#include "KRAcceleratingObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Only position, velocity and acceleration are set; initialTimestamp keeps its default unless a
// test sets it.
KRAcceleratingObject object(double position, double velocity, double acceleration)
{
    KRAcceleratingObject o;
    o.initialPosition = position;
    o.velocity = velocity;
    o.acceleration = acceleration;
    return o;
}

} // namespace

TEST(AcceleratingObject, DeceleratesUniformlyAndStaysAtItsEnd)
{
    struct Case {
        double velocity, acceleration;
        double at1, at2, at3, endTime, endPosition;
    };
    // First row: x(1) = 10 - 5/2 = 7.5, the stop comes at 10/5 = 2 s at position 10, and it stays
    // there at 3 s. The second row shows that the same acceleration also slows a backward motion.
    // With zero acceleration the motion never ends.
    const Case cases[] = {
        { 10, -5, 7.5, 10, 10, 2, 10 },
        { -10, -5, -7.5, -10, -10, 2, -10 },
        { 3, 0, 3, 6, 9, inf, inf },
        { -3, 0, -3, -6, -9, -inf, inf },
        { 0, 0, 0, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.velocity << " acceleration " << c.acceleration);
        KRAcceleratingObject o = object(0, c.velocity, c.acceleration);
        EXPECT_DOUBLE_EQ(o.positionForTimestamp(1), c.at1);
        EXPECT_DOUBLE_EQ(o.positionForTimestamp(2), c.at2);
        EXPECT_DOUBLE_EQ(o.positionForTimestamp(3), c.at3);
        EXPECT_EQ(o.timestampOnFullStop(), c.endTime);
        EXPECT_EQ(o.positionOnFullStop(), c.endPosition);
    }
}

TEST(AcceleratingObject, StopsExactlyAtATarget)
{
    KRAcceleratingObject o = object(0, 2, 0);
    // The required deceleration is v²/(2d) = 4/8 = 0.5, and the stop comes v/0.5 = 4 s later.
    o.adjustAccelerationToStopAtPosition(4);
    EXPECT_DOUBLE_EQ(o.acceleration, -0.5);
    EXPECT_DOUBLE_EQ(o.timestampOnFullStop(), 4);
    EXPECT_DOUBLE_EQ(o.positionForTimestamp(4), 4);
    EXPECT_DOUBLE_EQ(o.positionForTimestamp(9), 4);

    // Starting later and going backwards.
    KRAcceleratingObject b = object(10, -4, 0);
    b.initialTimestamp = 1;
    // Over a distance of 4 at speed 4 the deceleration is 16/8 = 2, so the stop comes 2 s after
    // initialTimestamp 1.
    b.adjustAccelerationToStopAtPosition(6);
    EXPECT_DOUBLE_EQ(b.timestampOnFullStop(), 3);
    EXPECT_DOUBLE_EQ(b.positionOnFullStop(), 6);
}

TEST(AcceleratingObject, RepairsNonFiniteStateWithoutProducingNaN)
{
    // A target at the initial position gives an infinite deceleration: the object stays put.
    KRAcceleratingObject still = object(5, 3, 0);
    // A distance of 0 with speed 3 divides 9 by 0, which gives an infinite deceleration.
    still.adjustAccelerationToStopAtPosition(5);
    EXPECT_TRUE(std::isinf(still.acceleration));
    EXPECT_EQ(still.positionForTimestamp(1), 5);

    // At rest, the same request gives NaN: the previous acceleration stands in.
    KRAcceleratingObject rest = object(5, 0, -1);
    EXPECT_EQ(rest.positionForTimestamp(0), 5);
    // With speed 0 the division is 0/0, which gives NaN; afterwards the position stays 5 and the
    // acceleration reads back as -1.
    rest.adjustAccelerationToStopAtPosition(5);
    EXPECT_TRUE(std::isnan(rest.acceleration));
    EXPECT_EQ(rest.positionForTimestamp(2), 5);
    EXPECT_EQ(rest.acceleration, -1);

    // Each non-finite velocity is reset to 0 once a position is asked for, so the object stays at
    // 7.
    for (double bad : { std::nan(""), inf, -inf }) {
        KRAcceleratingObject o = object(7, bad, 0);
        EXPECT_EQ(o.positionForTimestamp(3), 7);
        EXPECT_EQ(o.velocity, 0);
    }
}
