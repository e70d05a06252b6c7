/*
 * Builds a meter table by sampling normalised amplitudes at evenly spaced decibel steps. A level
 * is looked up by truncating decibels times steps per decibel to an index. KRMeterTable holds one
 * such table, made on first use.
 */
#include "KRMeterTable.h"

#include "Log.h"

#include <algorithm>
#include <cmath>

MeterTable::MeterTable(int steps, float minDecibels, float root)
    : floorDecibels(minDecibels)
    , decibelsPerStep(minDecibels / float(steps - 1))
    , stepsPerDecibel(1.0f / decibelsPerStep)
{
    // With a floor that is not negative, amplitudes stays empty, so valueAt returns 0 for every
    // level.
    if (minDecibels >= 0) {
        logLine("MeterTable inMinDecibels must be negative");
        return;
    }
    const double minAmplitude = std::pow(10.0, 0.05 * minDecibels);
    const double rangeAmplitude = 1.0 - minAmplitude;
    const double inverseRoot = 1.0 / root;
    amplitudes.resize(steps);
    for (int i = 0; i < steps; ++i) {
        // decibelsPerStep is negative, so step 0 is 0 dB and the last step is the floor.
        const float decibels = float(i) * decibelsPerStep;
        const double amplitude = std::pow(10.0, 0.05 * decibels);
        // The last step can land a rounding error below the floor: clamp, or pow gives NaN.
        const double normalised = std::max(0.0, (amplitude - minAmplitude) / rangeAmplitude);
        amplitudes[i] = float(std::pow(normalised, inverseRoot));
    }
}

float MeterTable::valueAt(float decibels) const
{
    if (amplitudes.empty() || !(decibels >= floorDecibels))
        return 0; // below the floor, no table, or not a number
    if (decibels >= 0)
        return 1;
    // For the shared table stepsPerDecibel is 399 / -80 ≈ -4.99, so -40 dB gives index 199.
    const auto index = static_cast<long>(stepsPerDecibel * decibels);
    if (index < 0)
        return 1;
    if (index >= long(amplitudes.size()))
        return amplitudes.back();
    return amplitudes[index];
}

KRMeterTable& KRMeterTable::sharedTable()
{
    // A function-local static, built on the first call.
    static KRMeterTable table;
    return table;
}

KRMeterTable::KRMeterTable()
    : m_table(400, -80.0f, 2.0f)
{
}
