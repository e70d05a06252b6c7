#pragma once

#include <vector>

// Decibels to a 0..1 display amplitude through a precomputed table: n steps from
// 0 dB down to a negative floor, each amplitude normalised above the floor's and
// taken to the power 1/root so that quiet levels stay visible.
struct MeterTable {
    float floorDecibels = 0; // lowest level shown
    float decibelsPerStep = 0; // negative
    float stepsPerDecibel = 0; // 1 / decibelsPerStep
    std::vector<float> amplitudes; // entry 0 is 0 dB, the last the floor; empty when the floor was not negative

    MeterTable(int steps, float minDecibels, float root);

    // 0 below the floor, 1 at or above 0 dB, else the entry at trunc(stepsPerDecibel * decibels).
    float valueAt(float decibels) const;
};

// The one table every level meter and the model's metering share: 400 steps down to
// -80 dB, root 2. Read-only after construction; first used on the main thread.
class KRMeterTable {
public:
    static KRMeterTable& sharedTable();

    float amplitudeForDecibels(float decibels) const { return m_table.valueAt(decibels); }

private:
    KRMeterTable();
    MeterTable m_table;
};
