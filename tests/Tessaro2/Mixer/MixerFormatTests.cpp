// The mixer's texts and geometry rules, as tables.

#include "KRMixerFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Volume labels give 0.5 as -6dB (20·log10 0.5 ≈ -6.02, rounded); zero, negative and NaN volumes
// all read -∞dB.
TEST(MixerFormat, VolumeAndPanLabels)
{
    const struct {
        float volume;
        const char* label;
    } volumes[] = { { 1.0f, "0dB" }, { 0.5f, "-6dB" }, { 0.0f, "-∞dB" }, { -0.1f, "-∞dB" }, { 2.0f, "6dB" },
        { std::numeric_limits<float>::quiet_NaN(), "-∞dB" } };
    for (const auto& row : volumes)
        EXPECT_EQ(KRMixerFormat::volumeLabel(row.volume), QString::fromUtf8(row.label)) << row.volume;
    const struct {
        float pan;
        const char* label;
    } pans[] = { { -0.5f, "-50" }, { 0.25f, "+25" }, { 0.0f, "0" }, { -1.0f, "-100" }, { 1.0f, "+100" },
        { 0.006f, "+1" }, { -0.004f, "0" } };
    for (const auto& row : pans)
        EXPECT_EQ(KRMixerFormat::panLabel(row.pan), QString(row.label)) << row.pan;
}

TEST(MixerFormat, LongNamesLoseTheirLowerCaseVowelsThenTheirMiddle)
{
    // Only lower-case vowels go; capitals and the trailing space stay.
    EXPECT_EQ(KRMixerFormat::removeVowelFromString("Guitar AEIOU aeiou"), QString("Gtr AEIOU "));
    // Room for n characters.
    auto room = [](int n) { return [n](const QString& s) { return s.size() <= n; }; };
    EXPECT_EQ(KRMixerFormat::shortenedName("Guitar", room(6)), QString("Guitar"));
    EXPECT_EQ(KRMixerFormat::shortenedName("Guitar", room(5)), QString("Gtr"));
    // With room for 2, even "Gtr" fails, so the name keeps its first and last letters around dots,
    // returned though its 7 characters exceed the room.
    EXPECT_EQ(KRMixerFormat::shortenedName("Guitar", room(2)), QString("G.....r"));
    EXPECT_EQ(KRMixerFormat::shortenedName("", room(-1)), QString(""));
}

// Slots round halves away from zero, never go below 0 or among the bus strips, and a
// drop never goes past the last strip.
TEST(MixerFormat, DragAndDropSlots)
{
    const double W = 100;
    const struct {
        double x;
        // With W 100, x 460 and no buses: drag slot 4.6 rounds to 5, but the drop is held to the
        // last strip, index 2; with 2 buses, x 50 rounds to slot 1 and is raised to 2.
        size_t buses, strips, drag, drop;
    } rows[] = {
        { 0, 0, 3, 0, 0 },
        { 49, 0, 3, 0, 0 },
        { 50, 0, 3, 1, 1 },
        { 149.9, 0, 3, 1, 1 },
        { -80, 0, 3, 0, 0 },
        { -49, 0, 3, 0, 0 },
        { 460, 0, 3, 5, 2 },
        { 50, 2, 5, 2, 2 },
        { 260, 2, 5, 3, 3 },
        { 900, 2, 5, 9, 4 },
    };
    for (const auto& r : rows) {
        EXPECT_EQ(KRMixerFormat::dragSlot(r.x, W, r.buses), r.drag) << r.x << " " << r.buses;
        EXPECT_EQ(KRMixerFormat::dropIndex(r.x, W, r.strips, r.buses), r.drop) << r.x << " " << r.buses;
    }
    // 149 is 1.49 strips and rounds down to 100; 150 is a half and rounds up to 200.
    EXPECT_DOUBLE_EQ(KRMixerFormat::snappedOffset(149, W), 100);
    EXPECT_DOUBLE_EQ(KRMixerFormat::snappedOffset(150, W), 200);
    EXPECT_DOUBLE_EQ(KRMixerFormat::snappedOffset(37, 0), 37) << "no strip, no snapping";
}
