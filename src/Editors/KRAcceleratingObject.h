#pragma once

// One axis of motion with constant deceleration, in closed form: where an editor's time
// offset, lane offset or playhead is at a given moment of an animation. Flings, bounces and
// the gliding playhead are each one of these. Positions are in the owner's unit (seconds or
// device pixels), timestamps in seconds since the owner's animation started. Plain value;
// main thread in practice, no locking.
class KRAcceleratingObject {
public:
    double initialPosition = 0;
    // Units per second; its sign is the direction of travel.
    double velocity = 0;
    // Units per second squared; below 0 the speed shrinks, 0 keeps it.
    double acceleration = 0;
    // The acceleration the last position query used; stands in for one that became NaN.
    double previousAcceleration = 0;
    double initialTimestamp = 0;

    // Where the object is at t. A negative acceleration freezes it at the end of its motion.
    // Repairs its own state first: a NaN acceleration takes the previous one, a velocity
    // that is NaN or infinite becomes 0.
    double positionForTimestamp(double t);
    // When the motion ends: +infinity for a constant speed forward, -infinity for one
    // backwards, the initial timestamp at rest.
    double timestampOnFullStop() const;
    // Where the motion ends: +infinity when it never ends.
    double positionOnFullStop() const;
    // Sets the deceleration so that the motion, in the direction of its velocity, ends at x.
    // For x at the initial position the acceleration becomes infinite or NaN; the position
    // query then keeps the object where it is or falls back on the previous acceleration.
    void adjustAccelerationToStopAtPosition(double x);

    // Puts the object at rest at position: velocity, acceleration and timestamp 0.
    void restAt(double position);
};
