/*
 * Works out closed-form positions and stop times for a motion under constant acceleration.
 * positionForTimestamp first repairs NaN or infinite state, and the const queries run it on a
 * copy.
 */
#include "KRAcceleratingObject.h"

#include <cmath>
#include <limits>

double KRAcceleratingObject::positionForTimestamp(double t)
{
    if (std::isnan(acceleration))
        acceleration = previousAcceleration;
    if (!std::isfinite(velocity))
        velocity = 0;
    double dt = t - initialTimestamp;
    // The elapsed time is capped at the stop time |v / a|. For v = 10, a = -5 and t 3 s after the
    // start: dt = min(2, 3) = 2, so d = 20 - 10 = 10.
    if (acceleration < 0) {
        dt = std::min(std::fabs(velocity / acceleration), dt);
    } else if (acceleration == 0 && velocity == 0) {
        return initialPosition;
    }
    // A motion that ends where it starts (infinite deceleration) has not moved at all, where
    // the formula would multiply zero by infinity.
    const double d = dt == 0 ? 0 : dt * std::fabs(velocity) + dt * dt * acceleration * 0.5;
    // Only reached by queries that do not return early, so a NaN acceleration later falls back on
    // the last one used here.
    previousAcceleration = acceleration;
    return velocity > 0 ? initialPosition + d : initialPosition - d;
}

double KRAcceleratingObject::timestampOnFullStop() const
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (acceleration > 0)
        return inf;
    if (acceleration == 0) {
        if (velocity > 0)
            return inf;
        if (velocity < 0)
            return -inf;
        return initialTimestamp;
    }
    return std::fabs(velocity / acceleration) + initialTimestamp;
}

double KRAcceleratingObject::positionOnFullStop() const
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (acceleration > 0 || (acceleration == 0 && velocity != 0))
        return inf;
    if (acceleration == 0)
        return initialPosition;
    // Runs on a copy so that the state repair inside positionForTimestamp leaves this const object
    // unchanged.
    KRAcceleratingObject copy = *this;
    return copy.positionForTimestamp(std::fabs(velocity / acceleration) + initialTimestamp);
}

void KRAcceleratingObject::adjustAccelerationToStopAtPosition(double x)
{
    // From v² = 2|a|d. For v = 10 and x 10 units away, a = -100 / 20 = -5, which stops after 2 s
    // at exactly x.
    acceleration = -std::fabs(velocity * velocity / ((x - initialPosition) * 2));
}

void KRAcceleratingObject::restAt(double position)
{
    initialPosition = position;
    velocity = 0;
    acceleration = 0;
    initialTimestamp = 0;
}
