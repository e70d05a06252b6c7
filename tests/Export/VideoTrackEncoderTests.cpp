/*
 * Tests an encoder that turns one still image and an audio file into an MP4, and checks the result
 * by running ffmpeg and ffprobe on the written file. The helpers build a two-colour picture, run
 * the encoder through runEncoder, and parse ffprobe output into frame times and packets in file
 * order. The first test makes sine-tone sources with ffmpeg and encodes each over an existing
 * file. It then checks codecs, picture size, audio properties, frame timing, interleaving, pixel
 * colours and progress reports. The second test checks that every setup failure still reaches the
 * completion with an error and leaves no file behind.
 */
#include "ExportTestSupport.h"
#include "VideoTrackEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

// Red on the left half, blue on the right, of an odd size.
StillImage twoColours(int width, int height)
{
    // Each pixel takes four bytes in B, G, R, A order, and the size is computed in size_t before
    // the vector is allocated.
    StillImage image { width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4) };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &image.bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // With width 321, width / 2 is 160, so columns 0–159 are red and 160–320 are blue.
            const bool left = x < width / 2;
            p[0] = left ? 0 : 255; // B
            p[1] = 0;
            p[2] = left ? 255 : 0; // R
            p[3] = 255;
        }
    return image;
}

using Outcome = EncodeOutcome;

Outcome encode(const StillImage& image, const fs::path& source, const fs::path& destination)
{
    // The factory's result is dereferenced unchecked, so every image passed here, including the
    // empty StillImage of the failure test, must yield an encoder; setup errors are expected to
    // come back in the outcome instead.
    return runEncoder(*VideoTrackEncoder::initWithFrameImage(image), source, destination);
}

std::vector<double> videoFrameTimes(const fs::path& path)
{
    std::string output;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value; on failure the parsed times are still returned.
    EXPECT_EQ(
        TestSupport::run(
            "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + quoted(path), &output),
        0);
    std::vector<double> times;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            times.push_back(std::stod(line));
    return times;
}

// (byte position, decoding time) of every packet of both streams, by position.
std::vector<std::pair<long, double>> packetsInFileOrder(const fs::path& path)
{
    std::string output;
    EXPECT_EQ(
        TestSupport::run("ffprobe -v error -show_entries packet=pos,dts_time -of csv=p=0 " + quoted(path), &output), 0);
    std::vector<std::pair<long, double>> packets;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        // The first field is read as the decoding time and the second as the byte position;
        // packets whose time is N/A are skipped.
        if (comma == std::string::npos || line.substr(0, comma) == "N/A")
            continue;
        packets.emplace_back(std::stol(line.substr(comma + 1)), std::stod(line.substr(0, comma)));
    }
    // Pairs compare by byte position first, so sorting puts the packets in file order.
    std::sort(packets.begin(), packets.end());
    return packets;
}

} // namespace

TEST(VideoTrackEncoder, MakesH264AtOneFramePerSecondWithTheAudioAsAAC)
{
    struct Case {
        std::string name;
        std::string makeSource; // ffmpeg arguments after the input
        unsigned rate, channels;
        double seconds;
    };
    // A stereo ALAC CAF of 10 s at 44.1 kHz, and a mono 16-bit WAV of 3.5 s at 48 kHz whose length
    // is not a whole number of seconds.
    const Case cases[] = {
        { "take.caf", "-ac 2 -c:a alac", 44100, 2, 10.0 },
        { "take.wav", "-ac 1 -ar 48000 -c:a pcm_s16le", 48000, 1, 3.5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = TestSupport::home() / c.name;
        ASSERT_EQ(
            TestSupport::run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate)
                + ":duration=" + std::to_string(c.seconds) + " " + c.makeSource + " " + quoted(source)),
            0);
        // A file already at the destination is replaced.
        const fs::path video = TestSupport::home() / "share.mp4";
        // A small text file sits at the destination beforehand, so the encoder must overwrite it.
        ASSERT_EQ(TestSupport::run("echo old > " + quoted(video)), 0);

        // The picture is 321 x 241, and the checks below expect each odd dimension to come out one
        // smaller: 320 x 240.
        const Outcome outcome = encode(twoColours(321, 241), source, video);
        ASSERT_FALSE(outcome.error) << outcome.error->description;

        auto picture = probe(video, "stream=codec_name,width,height,pix_fmt", "v:0");
        EXPECT_EQ(picture["codec_name"], "h264");
        EXPECT_EQ(picture["width"], "320");
        EXPECT_EQ(picture["height"], "240");
        auto sound = probe(video, "stream=codec_name,sample_rate,channels,duration,bit_rate");
        EXPECT_EQ(sound["codec_name"], "aac");
        // 192 kbit/s is what the encoder may spend; a mono tone leaves some unused.
        if (c.channels == 2) {
            EXPECT_NEAR(std::stod(sound["bit_rate"]), 192000, 192000 * 0.05);
        }
        EXPECT_EQ(sound["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(sound["channels"], std::to_string(c.channels));
        EXPECT_NEAR(std::stod(sound["duration"]), c.seconds, 0.05);

        // One picture per second while the audio lasts: 0, 1, 2 ... s.
        const std::vector<double> times = videoFrameTimes(video);
        // ceil gives 10 frames (0–9 s) for the 10 s source and 4 frames (0–3 s) for the 3.5 s one.
        ASSERT_EQ(times.size(), size_t(std::ceil(c.seconds)));
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], double(i), 0.01);

        // Interleaved by time: in file order no packet is more than a second older than
        // one already stored.
        const std::vector<std::pair<long, double>> packets = packetsInFileOrder(video);
        ASSERT_FALSE(packets.empty());
        double latest = -1;
        for (const auto& [position, time] : packets) {
            // latest starts at -1, so the first packet always passes; each later packet may trail
            // the newest time seen so far by less than one second.
            EXPECT_GT(time, latest - 1.0) << "packet at byte " << position;
            latest = std::max(latest, time);
        }

        // The picture's colours where they were (red left, blue right).
        std::string rgb;
        ASSERT_EQ(
            TestSupport::run("ffmpeg -v error -i " + quoted(video) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -", &rgb),
            0);
        ASSERT_EQ(rgb.size(), size_t(320 * 240 * 3));
        // rgb24 is row-major at three bytes per pixel; the uint8_t cast keeps bytes above 127 from
        // turning negative through char.
        auto pixel = [&](int x, int y, int channel) { return int(uint8_t(rgb[size_t((y * 320 + x) * 3 + channel)])); };
        // Row 120 is mid-height; x = 40 is well inside the red half and x = 280 well inside the
        // blue half, and the thresholds leave room for compression loss.
        EXPECT_GT(pixel(40, 120, 0), 200);
        EXPECT_LT(pixel(40, 120, 2), 50);
        EXPECT_LT(pixel(280, 120, 0), 50);
        EXPECT_GT(pixel(280, 120, 2), 200);

        // Progress rises to 1 (as far as the container's length is exact); the
        // completion comes after the last of it.
        ASSERT_FALSE(outcome.progress.empty());
        EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
        EXPECT_NEAR(outcome.progress.back(), 1.0f, 0.01);
        EXPECT_EQ(outcome.progressCallsBeforeCompletion, outcome.progress.size());
        // One report per 1024-sample AAC frame, plus one: 441000 / 1024 gives 430 + 1 = 431 for
        // the CAF, and 168000 / 1024 gives 164 + 1 = 165 for the WAV.
        EXPECT_EQ(outcome.progress.size(), size_t(c.rate * c.seconds) / 1024 + 1);
    }
}

TEST(VideoTrackEncoder, SetupFailuresReachTheCompletion)
{
    const fs::path source = tone("take.wav", 44100, 2, 44100);
    const fs::path text = TestSupport::home() / "notes.txt";
    ASSERT_EQ(TestSupport::run("echo not audio > " + quoted(text)), 0);
    struct Case {
        std::string what;
        StillImage image;
        fs::path source, destination;
    };
    const Case cases[] = {
        { "missing source", twoColours(64, 64), TestSupport::home() / "none.wav", TestSupport::home() / "a.mp4" },
        { "source is not audio", twoColours(64, 64), text, TestSupport::home() / "b.mp4" },
        { "no folder", twoColours(64, 64), source, TestSupport::home() / "none" / "c.mp4" },
        { "no picture", StillImage {}, source, TestSupport::home() / "d.mp4" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = encode(c.image, c.source, c.destination);
        EXPECT_TRUE(outcome.done);
        EXPECT_TRUE(outcome.error);
        // A failed setup must not leave even a partial file.
        EXPECT_FALSE(fs::exists(c.destination));
    }
}
