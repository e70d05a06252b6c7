/*
 * Tests the MP3 encoder by encoding generated tones through runEncoder and checking the result
 * three ways: stream fields and tags read back by probe, the raw bytes for where the ID3 tags sit,
 * and the decoded samples for length and level. It also checks the order of progress reports
 * against completion, and how each open failure is reported.
 */
#include "ExportTestSupport.h"
#include "MP3Encoder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

using Outcome = EncodeOutcome;

// Dereferences the encoder, so it must not be null; only the first test asserts that before
// calling.
Outcome encode(const std::shared_ptr<MP3Encoder>& encoder, const fs::path& source, const fs::path& destination)
{
    return runEncoder(*encoder, source, destination);
}

// Root mean square of the samples, leaving out `skip` samples at each end. Example: with 10000
// samples and skip 4096, i runs from 4096 to 5903, so n is 1808. With no more than 2 * skip
// samples, n stays 0 and the result is 0.
double rms(const std::vector<float>& samples, size_t skip)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = skip; i + skip < samples.size(); ++i, ++n)
        sum += double(samples[i]) * samples[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// An ID3v2 size is four bytes of seven bits each, so they shift by 21, 14, 7 and 0. Example: 00 00
// 02 01 gives 2 << 7 | 1 = 257.
uint32_t synchsafe(const uint8_t* b)
{
    return uint32_t(b[0]) << 21 | uint32_t(b[1]) << 14 | uint32_t(b[2]) << 7 | uint32_t(b[3]);
}

} // namespace

TEST(MP3Encoder, EncodesAtTheBitRateWithOneTagOfEachKindAndTheSourceSound)
{
    struct Case {
        unsigned rate, channels, expectedRate, expectedBitRate;
        std::string title, artist;
    };
    const Case cases[] = {
        { 44100, 1, 44100, 192000, "Demo", "Ann" },
        { 44100, 2, 44100, 192000, "Chanson d\u2019\u00e9t\u00e9 \u97f3\u697d", "Bj\u00f6rk" },
        // MPEG-2 rates stop at 160 kbit/s; LAME takes the nearest.
        { 22050, 2, 22050, 160000, "Short", "B" },
        // MPEG audio has no 96 kHz: the encode runs at 48 kHz instead of failing.
        { 96000, 2, 48000, 192000, "Hi-res", "C" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const fs::path source = tone("source.wav", c.rate, c.channels, c.rate * 2);
        const fs::path mp3 = TestSupport::home() / "out.mp3";
        auto encoder = MP3Encoder::encoder();
        ASSERT_TRUE(encoder);
        encoder->setTitle(c.title);
        encoder->setArtist(c.artist);
        encoder->setComment("Generated with Tessaro2 by Vornak Inc.");
        // This is the default bit rate before any encode. The 44.1 and 48 kHz cases expect it, and
        // the MPEG-2 case expects less.
        EXPECT_EQ(encoder->bitrate(), 192000);
        const Outcome outcome = encode(encoder, source, mp3);
        // gtest builds the streamed message only when the assertion fails, that is when error
        // holds a value.
        ASSERT_FALSE(outcome.error) << outcome.error->description;

        // Tags come back under keys prefixed "TAG:".
        auto stream = probe(mp3, "stream=codec_name,sample_rate,channels,bit_rate:format_tags=title,artist,comment");
        EXPECT_EQ(stream["codec_name"], "mp3");
        EXPECT_EQ(stream["sample_rate"], std::to_string(c.expectedRate));
        EXPECT_EQ(stream["channels"], std::to_string(c.channels));
        EXPECT_EQ(stream["bit_rate"], std::to_string(c.expectedBitRate));
        EXPECT_EQ(stream["TAG:title"], c.title);
        EXPECT_EQ(stream["TAG:artist"], c.artist);
        EXPECT_EQ(stream["TAG:comment"], "Generated with Tessaro2 by Vornak Inc.");

        // One ID3v2 tag at offset 0, MPEG frames right behind it (not a second tag),
        // and one ID3v1 tag at the very end.
        const std::vector<uint8_t> bytes = fileBytes(mp3);
        ASSERT_GT(bytes.size(), 10u + 256u);
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
        // The stored size leaves out the 10-byte header, so afterTag is the first byte past the
        // tag.
        const size_t afterTag = 10 + synchsafe(&bytes[6]);
        ASSERT_LT(afterTag + 2, bytes.size());
        // An MPEG frame starts with 11 set bits: 0xFF, then the top three bits of the next byte.
        EXPECT_EQ(bytes[afterTag], 0xFF) << "no MPEG frame after the tag";
        EXPECT_EQ(bytes[afterTag + 1] & 0xE0, 0xE0);
        EXPECT_EQ(std::string(bytes.end() - 128, bytes.end() - 125), "TAG");
        // The 128 bytes before the last ID3v1 tag must not hold a second one.
        EXPECT_NE(std::string(bytes.end() - 256, bytes.end() - 253), "TAG");

        // The sound is the source's: 2 s long to the frame (the Info tag gives players the
        // encoder's delay and padding), at the sine's level.
        const std::vector<float> decoded = decodeSamples(mp3);
        EXPECT_EQ(decoded.size(), size_t(c.expectedRate) * 2 * c.channels);
        // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. Skipping 4096 samples at
        // each end keeps the encoder's edges out of the sum.
        EXPECT_NEAR(rms(decoded, 4096), 0.5 / std::sqrt(2.0), 0.02);
    }
}

TEST(MP3Encoder, ReportsProgressPerChunkAndCompletesAfterTheLastProgress)
{
    // Two full chunks and one empty read, each reported; the last one at the end.
    const fs::path source = tone("source.wav", 44100, 2, 2048);
    auto encoder = MP3Encoder::encoder();
    const Outcome outcome = encode(encoder, source, TestSupport::home() / "out.mp3");
    ASSERT_FALSE(outcome.error);
    // Each full chunk is half of the 2048 frames (0.5, then 1.0). The empty read reports 1.0
    // again.
    EXPECT_EQ(outcome.progress, (std::vector<float> { 0.5f, 1.0f, 1.0f }));
    // All three reports must arrive before the completion.
    EXPECT_EQ(outcome.progressCallsBeforeCompletion, 3u);
}

TEST(MP3Encoder, ReportsEachFailureThroughTheCompletion)
{
    const fs::path source = tone("source.wav", 44100, 1, 4410);
    const fs::path text = TestSupport::home() / "notes.txt";
    // Writes a text file that exists but is not audio, so it fails at the same open step as a
    // missing file.
    EXPECT_EQ(TestSupport::run("echo not audio > " + quoted(text)), 0);
    struct Case {
        fs::path source, destination;
        std::string message;
    };
    const Case cases[] = {
        { TestSupport::home() / "missing.wav", TestSupport::home() / "a.mp3", "Error while opening the input file" },
        { text, TestSupport::home() / "b.mp3", "Error while opening the input file" },
        { source, TestSupport::home() / "no folder" / "c.mp3", "Error while opening the output file" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome outcome = encode(MP3Encoder::encoder(), c.source, c.destination);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->description, c.message);
        // Every failure here has an empty domain and code 0; only the description tells them
        // apart.
        EXPECT_EQ(outcome.error->domain, "");
        EXPECT_EQ(outcome.error->code, 0);
    }
}
