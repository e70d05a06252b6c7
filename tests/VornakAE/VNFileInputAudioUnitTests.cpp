/*
 * Tests for VNFileInputAudioUnit that make WAV files with sox, build a unit for a given output
 * format and pull it through guardedPull, checking each sample against the sine it was made from.
 * They cover channel-by-channel decoding, a mono file played in 16-bit on both channels, looping
 * or ending in zeros and then the silence flag, rewinding on reset, and the per-channel temporary
 * files that initialize() creates and uninitialize() removes. They also check that files it cannot
 * read are refused with their log lines and leave no file behind. The output format is always set
 * before initialize().
 */
#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "VNFileInputAudioUnit.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

// Must match the -r 48000 given to sox and the rate given to each format, because tone() rebuilds
// the expected samples from it.
constexpr double kRate = 48000;

// A 16-bit WAV made by sox: `channels` tones at `frequencies`, `frames` long, at half scale.
fs::path makeTones(const std::string& name, uint32_t frames, std::vector<int> frequencies)
{
    // The file goes in the test home; the 's' suffix makes sox read the length as a count of
    // samples, and -D turns dither off so the samples stay close to the ideal sine.
    const fs::path url = TestSupport::home() / name;
    std::string command = "sox -D -n -r 48000 -b 16 -c " + std::to_string(frequencies.size()) + " '" + url.string()
        + "' synth " + std::to_string(frames) + "s";
    // One sine per channel, since -c is set to the number of frequencies.
    for (int frequency : frequencies)
        command += " sine " + std::to_string(frequency);
    command += " vol 0.5 2>&1";
    // EXPECT rather than ASSERT: a failing sox is reported, the path is still returned, and the
    // test then fails when initialize() finds no file.
    EXPECT_EQ(TestSupport::run(command), 0) << command;
    return url;
}

// Expected sample n of a tone at half scale; for example 480 Hz at n = 25 gives 2π·480·25/48000 =
// π/2, so the sample is 0.5.
float tone(int frequency, uint64_t n) { return 0.5f * float(std::sin(2 * M_PI * frequency * double(n) / kRate)); }

// Float stereo at kRate unless a test asks for something else; the format is a copy whose address
// is handed to the unit.
std::shared_ptr<VNFileInputAudioUnit> makeUnit(const fs::path& url, StreamDescription format = floatFormat(kRate, 2))
{
    auto unit = std::make_shared<VNFileInputAudioUnit>(url);
    unit->setOutputStreamFormat(&format);
    return unit;
}

// The tests compare counts taken before and after, so they rely on nothing else writing into this
// folder at the same time.
size_t temporaryFiles()
{
    const fs::path folder = VNPrivateTemporaryFolder();
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(VNFileInputAudioUnit, DecodesEachChannelOfTheFileToItsOwnBuffer)
{
    const uint32_t frames = 4800;
    auto unit = makeUnit(makeTones("tones.wav", frames, { 480, 1200 }));
    ASSERT_TRUE(unit->initialize());
    EXPECT_EQ(unit->frames(), frames);
    Buffers out(2, 1024);
    // 4800 frames in cycles of 1024 make five pulls; the last one covers frames 4096 to 4799, and
    // the inner loop's bound stops the checks at the file's end.
    for (uint64_t at = 0; at < frames; at += 1024) {
        out.reset(1024);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*unit, &out.list, 1024, &flags), 0);
        // Every cycle here holds some of the file, the short last one included, so none of them
        // may be flagged as silence.
        EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
        for (uint64_t i = 0; i < 1024 && at + i < frames; ++i) {
            // A tolerance of 1e-3 leaves room for 16-bit quantisation, whose step is about 3e-5.
            ASSERT_NEAR(out.channel(0)[i], tone(480, at + i), 1e-3) << at + i;
            ASSERT_NEAR(out.channel(1)[i], tone(1200, at + i), 1e-3) << at + i;
        }
    }
}

TEST(VNFileInputAudioUnit, PlaysAMonoFileOnBothChannelsInTheTracksSampleFormat)
{
    auto unit = makeUnit(makeTones("mono.wav", 2000, { 480 }), integerFormat(kRate, 2, 16));
    ASSERT_TRUE(unit->initialize());
    Buffers out(2, 512, 2);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*unit, &out.list, 512, &flags), 0);
    for (uint32_t i = 0; i < 512; ++i) {
        const auto* left = static_cast<const int16_t*>(out.list.buffers[0].data);
        const auto* right = static_cast<const int16_t*>(out.list.buffers[1].data);
        ASSERT_EQ(left[i], right[i]) << i;
        // The 16-bit output is compared on the same scale, 32768 to full scale, within 2 steps.
        ASSERT_NEAR(left[i], tone(480, i) * 32768, 2) << i;
    }
}

// A file of 1000 frames pulled in cycles of 768: what each cycle must hold.
TEST(VNFileInputAudioUnit, LoopsInsideTheCycleOrEndsInZerosAndThenSilence)
{
    // With 1000 frames and cycles of 768, cycle 1 covers frames 768 to 1535 and crosses the end at
    // 1000; without looping, cycle 2 (from 1536) has none of the file in it.
    const fs::path url = makeTones("short.wav", 1000, { 480, 1200 });
    for (bool loops : { true, false }) {
        SCOPED_TRACE(loops);
        auto unit = makeUnit(url);
        unit->setLoops(loops);
        ASSERT_TRUE(unit->initialize());
        Buffers out(2, 768);
        uint64_t played = 0;
        for (int cycle = 0; cycle < 4; ++cycle, played += 768) {
            out.reset(768);
            for (uint32_t c = 0; c < 2; ++c)
                std::fill_n(static_cast<float*>(out.list.buffers[c].data), 768, 9.0f); // stale memory
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*unit, &out.list, 768, &flags), 0);
            // Only a cycle with nothing of the file in it is flagged as silence.
            EXPECT_EQ(bool(flags & kAudioUnitRenderAction_OutputIsSilence), !loops && played >= 1000) << cycle;
            if (flags & kAudioUnitRenderAction_OutputIsSilence)
                continue;
            for (uint64_t i = 0; i < 768; ++i) {
                const uint64_t n = played + i;
                const bool inFile = loops || n < 1000;
                // Looping wraps with n % 1000; frame 1200 plays as frame 200. Without looping,
                // frames 1000 to 1535 must be written as zeros.
                ASSERT_NEAR(out.channel(0)[i], inFile ? tone(480, n % 1000) : 0.0f, 1e-3) << n;
                ASSERT_NEAR(out.channel(1)[i], inFile ? tone(1200, n % 1000) : 0.0f, 1e-3) << n;
            }
        }
        // stop() and reset() rewind to the first frame.
        unit->reset();
        out.reset(768);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*unit, &out.list, 768, &flags), 0);
        // Frame 10 of the second channel can only match if reading starts again from the file's
        // first frame.
        EXPECT_NEAR(out.channel(1)[10], tone(1200, 10), 1e-3);
    }
}

TEST(VNFileInputAudioUnit, DeletesItsChannelFilesOnUninitialize)
{
    auto unit = makeUnit(makeTones("tones.wav", 1000, { 480, 1200 }));
    const size_t before = temporaryFiles();
    ASSERT_TRUE(unit->initialize());
    // Two files: one per channel of the two-channel source.
    EXPECT_EQ(temporaryFiles(), before + 2);
    unit->uninitialize();
    EXPECT_EQ(temporaryFiles(), before);
    // Each initialisation decodes again.
    ASSERT_TRUE(unit->initialize());
    // The frame count comes back as 1000 after the files were deleted.
    EXPECT_EQ(unit->frames(), 1000u);
}

TEST(VNFileInputAudioUnit, RefusesFilesItCannotReadAndLeavesNothingBehind)
{
    const fs::path good = makeTones("tones.wav", 48000, { 480, 1200 });
    // An AAC file cut at three quarters, whose container states the whole length: the
    // part that decodes is not the file.
    const fs::path truncated = TestSupport::home() / "truncated.m4a";
    // With faststart, ffmpeg writes the container's index at the front, so after the cut the
    // header still gives the full length while the samples end early.
    ASSERT_EQ(TestSupport::run("ffmpeg -nostdin -loglevel error -y -i '" + good.string()
                  + "' -c:a aac -movflags +faststart '" + truncated.string() + "' 2>&1"),
        0);
    fs::resize_file(truncated, fs::file_size(truncated) * 3 / 4);
    const fs::path garbage = TestSupport::home() / "garbage.wav";
    // 5000 'x' bytes under a .wav name, which is no audio container.
    std::ofstream(garbage) << std::string(5000, 'x');

    struct Case {
        fs::path url;
        StreamDescription format;
        // The line each case must write to stderr, besides the general failure line that every
        // case writes.
        const char* log;
    } cases[] = {
        { TestSupport::home() / "missing.wav", floatFormat(kRate, 2), "Can't open audio URL" },
        { garbage, floatFormat(kRate, 2), "Can't open audio URL" },
        { truncated, floatFormat(kRate, 2), "Error reading file" },
        { good, floatFormat(kRate, 1), "Can't read audio file into channels" },
    };
    // Counted once, so each refused case must leave the folder exactly as it found it.
    const size_t before = temporaryFiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.filename());
        auto unit = makeUnit(c.url, c.format);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(unit->initialize());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_NE(log.find("Can't read audio file into channels"), std::string::npos) << log;
        EXPECT_FALSE(unit->initialized());
        EXPECT_EQ(temporaryFiles(), before);
    }
}

} // namespace
