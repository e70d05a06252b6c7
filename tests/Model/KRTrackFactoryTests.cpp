#include "KRTrackFactory.h"

#include <gtest/gtest.h>

TEST(KRTrackFactory, StreamDescriptionTable)
{
    struct Case {
        int32_t format;
        uint32_t channels;
        uint32_t flags;
        uint32_t bits;
        uint32_t bytes;
    };
    const Case cases[] = {
        { 8, 1, 0x2C, 8, 1 },
        { 8, 2, 0x2C, 8, 1 },
        { 16, 1, 0x0C, 16, 2 },
        { 16, 2, 0x2C, 16, 2 },
        { 24, 1, 0xC0C, 32, 4 },
        { 24, 2, 0xC2C, 32, 4 },
        { 24, 0, 0xC2C, 32, 4 },
        { 24, 3, 0xC2C, 32, 4 },
        { 32, 1, 0x09, 32, 4 },
        { 32, 2, 0x29, 32, 4 },
        { 0, 1, 0x09, 32, 4 },
        { -5, 2, 0x29, 32, 4 },
        { 16, 0, 0x0C, 16, 2 },
        { 32, 0, 0x09, 32, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", channels " << c.channels);
        const StreamDescription d = KRTrackFactory::streamFormatForSampleRate(44100, c.format, c.channels);
        EXPECT_EQ(d.sampleRate, 44100.0);
        EXPECT_EQ(d.formatID, kAudioFormatLinearPCM);
        EXPECT_EQ(d.formatFlags, c.flags);
        EXPECT_EQ(d.bitsPerChannel, c.bits);
        EXPECT_EQ(d.bytesPerFrame, c.bytes);
        EXPECT_EQ(d.bytesPerPacket, c.bytes);
        EXPECT_EQ(d.framesPerPacket, 1u);
        EXPECT_EQ(d.channelsPerFrame, c.channels);
        EXPECT_EQ(d.reserved, 0u);
    }
    EXPECT_EQ(KRTrackFactory::streamFormatForSampleRate(96000, 16, 1).sampleRate, 96000.0);
}

TEST(KRTrackFactory, PaletteColoursTakeRedFromTheLowestByte)
{
    // Entry 25 comes first, entry 92 is followed by entry 0.
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(0), KRTrackFactory::colorForPaletteEntry(0x97684F));
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(1), KRTrackFactory::colorForPaletteEntry(0x7093DB));
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(67), KRTrackFactory::colorForPaletteEntry(0xCDCDCD));
    const KRColor first = KRTrackFactory::colorForTrackIndex(68);
    EXPECT_DOUBLE_EQ(first.red, 0x93 / 255.0);
    EXPECT_DOUBLE_EQ(first.green, 0xDB / 255.0);
    EXPECT_DOUBLE_EQ(first.blue, 0x70 / 255.0);
    EXPECT_EQ(first.alpha, 1.0);
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(68 + 93), first);
}

TEST(KRColor, MixingWeighsTheFirstColourByXAndIgnoresAlpha)
{
    const KRColor red { 1, 0, 0, 0.5 };
    const KRColor blue { 0, 0, 1, 0 };
    const KRColor mixed = KRColor::colorByMixing(red, blue, 0.25);
    EXPECT_DOUBLE_EQ(mixed.red, 0.25);
    EXPECT_DOUBLE_EQ(mixed.green, 0);
    EXPECT_DOUBLE_EQ(mixed.blue, 0.75);
    EXPECT_EQ(mixed.alpha, 1.0);
}
