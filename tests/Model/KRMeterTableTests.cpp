/*
 * Checks the meter table's mapping from decibels to amplitude through the shared table at sample
 * points, at clamped and non-finite inputs, and through a directly built table whose 400 entries
 * must fall steadily from one to zero; a floor that is not below zero must give no entries and a
 * lookup of zero.
 */
#include "KRMeterTable.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(KRMeterTable, DecibelsToAmplitudeAtTheTableSteps)
{
    const auto& table = KRMeterTable::sharedTable();
    struct Case {
        float decibels;
        float amplitude;
    };
    // Inputs above zero decibels give 1, and inputs at or below the -80 floor give 0, as the last
    // five cases show.
    const Case cases[] = { { -0.1f, 1.0f }, { -6, 0.7155f }, { -20, 0.3188f }, { -40, 0.1001f }, { -80, 0.0f },
        { -80.5f, 0.0f }, { 0, 1.0f }, { 12, 1.0f } };
    for (const auto& c : cases)
        EXPECT_NEAR(table.amplitudeForDecibels(c.decibels), c.amplitude, 1e-4) << c.decibels;
    EXPECT_EQ(table.amplitudeForDecibels(std::nanf("")), 0.0f);
    EXPECT_EQ(table.amplitudeForDecibels(-INFINITY), 0.0f);
}

TEST(KRMeterTable, EveryEntryIsANumberFallingFromOneToZero)
{
    const MeterTable table(400, -80, 2);
    ASSERT_EQ(table.amplitudes.size(), 400u);
    EXPECT_FLOAT_EQ(table.amplitudes.front(), 1.0f);
    EXPECT_FLOAT_EQ(table.amplitudes.back(), 0.0f);
    for (size_t i = 1; i < table.amplitudes.size(); ++i) {
        ASSERT_TRUE(std::isfinite(table.amplitudes[i]));
        ASSERT_LE(table.amplitudes[i], table.amplitudes[i - 1]);
    }
}

TEST(KRMeterTable, AFloorThatIsNotNegativeMakesNoTable)
{
    const MeterTable table(400, 0, 2);
    EXPECT_TRUE(table.amplitudes.empty());
    EXPECT_EQ(table.valueAt(-10), 0.0f);
}
