/*
 * Tests importing audio files into segments that keep each channel as its own mono WAV file in a
 * session folder, and then tests sub-ranges, copies and channel edits of those segments. Each test
 * imports through KRAudioSegment::segmentWithContentsOfURL and checks the channel files, byte
 * ranges and samples using the fixture helpers (channelSamples, probe, stair, filesIn). The fsync
 * defined here replaces the process's own, and records the path behind each descriptor while a
 * test has recording switched on. The failure tests check two things: the session folder is left
 * empty, and the message names the file as the user knows it rather than by its path.
 */
#include "KRAudioSegment.h"
#include "SegmentFixtures.h"
#include "VNSampleRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace SegmentFixtures;

namespace {

// Writes the bytes as lowercase hex, two digits each and in order, so a header can be compared
// with a literal. For example, {0x52, 0x49} gives "5249". Four chars hold two digits plus the
// terminator.
std::string hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// Holds the destination folder together with the segment, so a caller can inspect the files the
// import wrote there.
struct ImportedStaircase {
    fs::path folder;
    std::shared_ptr<KRAudioSegment> segment;
};

// Three seconds of the stereo staircase at 44100 Hz imported as 16-bit stereo.
ImportedStaircase importStaircase(int sampleFormat = 16, uint64_t frames = 3 * 44100)
{
    ImportedStaircase imported;
    imported.folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(imported.folder);
    // The source is always 16-bit WAV. The sampleFormat argument only picks the session format, so
    // a value other than 16 forces a conversion.
    const fs::path source = staircaseFile("stairs.wav", "pcm_s16le", frames);
    Error error;
    imported.segment = KRAudioSegment::segmentWithContentsOfURL(
        source, sessionFormat(sampleFormat, 2, 44100), imported.folder, &error);
    // This is EXPECT rather than ASSERT because gtest's fatal assertions need a void function.
    // Each caller therefore asserts on the segment itself.
    EXPECT_NE(imported.segment, nullptr) << error.description;
    return imported;
}

// Paths of the descriptors synced while recording is on.
struct SyncRecord {
    // The mutex guards both fields, because fsync may be called from any thread while a test
    // switches recording on or off.
    std::mutex mutex;
    bool recording = false;
    std::vector<fs::path> synced;
};
SyncRecord& syncRecord()
{
    // The static is local to the function, so it is initialised on first use, even if the first
    // fsync comes during static initialisation.
    static SyncRecord record;
    return record;
}

// A 2.5 s stereo tone at 44100 Hz, encoded with codec into name.
fs::path toneFile(const std::string& name, const std::string& codec)
{
    const fs::path out = TestSupport::home() / name;
    // Left channel at 440 Hz, right at 660 Hz, each at amplitude 0.5. The codec string goes
    // straight into the command, so it can carry encoder options such as "-b:a 128k".
    ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=44100:d=2.5' -c:a " + codec + " '"
        + out.string() + "'");
    return out;
}

} // namespace

// Every fsync of the test program passes here, so a test can see what was made durable.
extern "C" int fsync(int fd)
{
    using Real = int (*)(int);
    // RTLD_NEXT finds the next fsync in symbol lookup order, which lies past this override. It is
    // looked up once and cached in the static.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    SyncRecord& record = syncRecord();
    {
        std::lock_guard lock(record.mutex);
        if (record.recording) {
            std::error_code ec;
            // /proc/self/fd/N links to the file the descriptor refers to. The error_code overload
            // pushes an empty path instead of throwing when the link can't be read.
            record.synced.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec));
        }
    }
    // The real fsync is called outside the lock and on every call, so recording never changes what
    // becomes durable.
    return real(fd);
}

// Compares the header from KRInitWaveHeader byte for byte against fixed strings for four session
// formats, then checks that KRPatchWaveHeaderSizes rewrites both size fields.
TEST(KRInitWaveHeader, GoldenBytes)
{
    struct Case {
        int sampleFormat;
        double rate;
        const char* bytes;
    } cases[] = {
        { 16, 44100,
            "52494646"
            "26000000"
            "57415645"
            "666d7420"
            "12000000"
            "0100"
            "0100"
            "44ac0000"
            "88580100"
            "0200"
            "1000"
            "0000"
            "64617461"
            "00000000" },
        { 32, 48000,
            "52494646"
            "26000000"
            "57415645"
            "666d7420"
            "12000000"
            "0300"
            "0100"
            "80bb0000"
            "00ee0200"
            "0400"
            "2000"
            "0000"
            "64617461"
            "00000000" },
        { 24, 48000,
            "52494646"
            "26000000"
            "57415645"
            "666d7420"
            "12000000"
            "0100"
            "0100"
            "80bb0000"
            "00ee0200"
            "0400"
            "1800"
            "0000"
            "64617461"
            "00000000" },
        { 8, 22050,
            "52494646"
            "26000000"
            "57415645"
            "666d7420"
            "12000000"
            "0100"
            "0100"
            "22560000"
            "22560000"
            "0100"
            "0800"
            "0000"
            "64617461"
            "00000000" },
    };
    for (const Case& c : cases) {
        uint8_t header[kKRWaveHeaderSize];
        const StreamDescription format = sessionFormat(c.sampleFormat, 1, c.rate);
        // KRInitWaveHeader is expected to return 1 for each of these formats.
        EXPECT_EQ(KRInitWaveHeader(header, &format), 1);
        EXPECT_EQ(hex(header, sizeof header), c.bytes) << "format " << c.sampleFormat;
    }
    uint8_t header[kKRWaveHeaderSize];
    const StreamDescription format = sessionFormat(16, 1, 44100);
    KRInitWaveHeader(header, &format);
    // Patches in a data length of 1000. The RIFF size at offset 4 must grow by the 38 header bytes
    // that follow it, and offset 42 must hold the length itself.
    KRPatchWaveHeaderSizes(header, 1000);
    EXPECT_EQ(hex(header + 4, 4), "0e040000"); // 1038
    EXPECT_EQ(hex(header + 42, 4), "e8030000");
}

TEST(KRAudioSegment, StaircaseImportReadsBackThroughEverySubRange)
{
    const ImportedStaircase imported = importStaircase();
    ASSERT_NE(imported.segment, nullptr);
    const KRAudioSegment& whole = *imported.segment;
    // The stereo source imports as two channels, each backed by its own file.
    ASSERT_EQ(whole.channelCount(), 2u);
    EXPECT_EQ(whole.range(), (VNTimeRange { 0, 3.0 }));

    // Two mono files of equal size with a one-channel header, played from byte 46 on.
    const uint64_t fileLength = 46 + 3 * 44100 * 2;
    // fileLength is 46 + 132300 frames × 2 bytes = 264646. The stem's extension is the channel
    // index, so channel 1's file is named like "x.1.wav". Byte 22 is the WAV channel count, which
    // must be 1 in each file.
    for (size_t c = 0; c < 2; ++c) {
        const auto& file = whole.channelMapFiles()[c];
        EXPECT_EQ(file->URL().parent_path(), imported.folder);
        EXPECT_EQ(file->URL().filename().extension(), ".wav");
        EXPECT_EQ(file->URL().stem().extension(), "." + std::to_string(c));
        EXPECT_EQ(file->length(), fileLength);
        EXPECT_EQ(whole.byteRanges()[c], (KRByteRange { 46, fileLength - 46 }));
        EXPECT_EQ(file->bytes()[22], 1);
        const ProbedStream probed = probe(file->URL());
        EXPECT_EQ(probed.channels, 1);
        EXPECT_EQ(probed.sampleRate, 44100);
        EXPECT_EQ(probed.frames, 3 * 44100);
    }
    // The fixture writes the right channel as the negation of the staircase, which is how a
    // swapped channel would show.
    const auto left = channelSamples<int16_t>(whole, 0);
    const auto right = channelSamples<int16_t>(whole, 1);
    ASSERT_EQ(left.size(), 3u * 44100);
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(left[i], stair(i)) << "frame " << i;
        ASSERT_EQ(right[i], int16_t(-stair(i))) << "frame " << i;
    }

    // relative is in seconds from the segment's start. firstFrame and frames are where the part's
    // bytes should lie in the 132300-frame file. phase is what the part keeps of a negative start.
    struct Case {
        VNTimeRange relative;
        uint64_t firstFrame;
        uint64_t frames;
        double phase;
    } cases[] = {
        { { 1.0, 2.0 }, 44100, 88200, 0 }, // {46 + 88200, 176400}
        { { 0.5, 0.25 }, 22050, 11025, 0 }, // inside
        { { 2.5, 10.0 }, 110250, 22050, 0 }, // reaching past the end ends at the end
        { { 5.0, 1.0 }, 3 * 44100, 0, 0 }, // starting past the end is empty, never wrapped
        { { -0.5, 1.0 }, 0, 22050, -0.5 }, // before the start: silence first, then frame 0
        { { 1.0 / 44100 * 7.5, 0.001 }, 7, 44, 0 }, // truncation toward zero
    };
    // Tracing the cases: {2.5, 10} starts at frame 110250 and keeps only the 22050 frames left.
    // {-0.5, 1} starts at frame 0 with 22050 frames and phase -0.5. {7.5/44100, 0.001} gives 7.5
    // and 44.1 frames, truncated to 7 and 44.
    for (const Case& c : cases) {
        auto part = KRAudioSegment::segmentWithSegment(whole, c.relative);
        SCOPED_TRACE(testing::Message() << "relative {" << c.relative.location << ", " << c.relative.duration << "}");
        // The part's range is the one requested, even where its bytes were clamped shorter.
        EXPECT_EQ(part->range(), (VNTimeRange { c.relative.location, c.relative.duration }));
        EXPECT_EQ(part->phase(), c.phase);
        ASSERT_EQ(part->channelCount(), 2u);
        for (size_t ch = 0; ch < 2; ++ch) {
            // Two bytes per frame, because each channel file is 16-bit mono.
            EXPECT_EQ(part->byteRanges()[ch], (KRByteRange { 46 + 2 * c.firstFrame, 2 * c.frames }));
            // The comparison is between the file objects themselves, so a part holds the very
            // files of its source.
            EXPECT_EQ(part->channelMapFiles()[ch], whole.channelMapFiles()[ch]) << "files are shared, not copied";
        }
        const auto samples = channelSamples<int16_t>(*part, 0);
        ASSERT_EQ(samples.size(), c.frames);
        if (!samples.empty()) {
            EXPECT_EQ(samples.front(), stair(c.firstFrame));
            EXPECT_EQ(samples.back(), stair(c.firstFrame + c.frames - 1));
        }
    }

    // A part of a part, and a part of a segment whose phase skips into its source.
    auto middle = KRAudioSegment::segmentWithSegment(whole, { 1.0, 1.5 });
    // Moving the middle part on the timeline moves its parts' ranges, here to 10.5. Their samples
    // still come from source frame 44100 + 22050, the middle's start plus 0.5 s.
    middle->setRange({ 10.0, 1.5 });
    auto inner = KRAudioSegment::segmentWithSegment(*middle, { 0.5, 0.5 });
    EXPECT_EQ(inner->range(), (VNTimeRange { 10.5, 0.5 }));
    EXPECT_EQ(channelSamples<int16_t>(*inner, 0).front(), stair(44100 + 22050));
    // A phase of 0.25 s skips 11025 more frames into the middle's bytes. The new part takes that
    // skip into its byte range, so its own phase is 0.
    middle->setPhase(0.25);
    auto phased = KRAudioSegment::segmentWithSegment(*middle, { 0.5, 0.5 });
    EXPECT_EQ(phased->phase(), 0.0);
    EXPECT_EQ(channelSamples<int16_t>(*phased, 1).front(), int16_t(-stair(44100 + 22050 + 11025)));

    // A part reaching past the end of a part ends where that part's bytes end: the file's
    // samples beyond them belong to other parts and must not reappear (past the end is
    // silence).
    middle->setPhase(0);
    for (const VNTimeRange relative : { VNTimeRange { 1.0, 1.0 }, VNTimeRange { 2.0, 0.5 } }) {
        auto tail = KRAudioSegment::segmentWithSegment(*middle, relative);
        const uint64_t first = 44100 + uint64_t(relative.location * 44100);
        // The middle part starts at frame 44100 and runs for 1.5 s (66150 frames), so its bytes
        // end at frame 110250.
        const uint64_t end = 44100 + 66150; // where the middle part's bytes end
        // For {1.0, 1.0}, first is 88200, which leaves 22050 frames rather than 44100. For {2.0,
        // 0.5}, first is 132300, which lies past the end, so start clamps to 110250 and the range
        // is empty.
        const uint64_t start = std::min(first, end);
        for (size_t ch = 0; ch < 2; ++ch)
            EXPECT_EQ(tail->byteRanges()[ch], (KRByteRange { 46 + 2 * start, 2 * (end - start) }))
                << "relative " << relative.location;
    }
}

TEST(KRAudioSegment, StaircaseConvertsExactlyToEverySampleFormat)
{
    struct Case {
        int sampleFormat;
    } cases[] = { { 8 }, { 24 }, { 32 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.sampleFormat);
        // 4096 frames keeps each of the three conversions small.
        const ImportedStaircase imported = importStaircase(c.sampleFormat, 4096);
        ASSERT_NE(imported.segment, nullptr);
        const KRAudioSegment& segment = *imported.segment;
        const uint8_t* header = segment.channelMapFiles()[0]->bytes();
        const uint64_t size = segment.byteRanges()[0].length;
        // Only the low three bytes of each size are read, which is enough below 16 MB. The RIFF
        // size is the data length plus 38.
        EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16, int(size + 38));
        EXPECT_EQ(header[42] | header[43] << 8 | header[44] << 16, int(size));
        // A step of 37 samples checks a spread of staircase values without reading every one.
        for (uint64_t i = 0; i < 4096; i += 37) {
            const int v = stair(i);
            if (c.sampleFormat == 8) {
                const auto samples = channelSamples<int8_t>(segment, 0);
                ASSERT_EQ(samples.size(), 4096u);
                // Eight-bit keeps only the top byte of the 16-bit value. For example, v = 300
                // gives 1.
                ASSERT_EQ(samples[i], int8_t(v >> 8)) << i;
            } else if (c.sampleFormat == 24) {
                const auto samples = channelSamples<int32_t>(segment, 0);
                // The 16-bit value is scaled from full scale 32768 to 1 << 24, a factor of 512.
                // For example, 100 becomes 51200.
                ASSERT_EQ(samples[i], v * 512) << i; // 8.24: full scale 1 << 24
            } else {
                const auto samples = channelSamples<float>(segment, 1);
                // Read from the right channel, which holds -v, divided by 16-bit full scale.
                ASSERT_EQ(samples[i], float(-v) / 32768.0f) << i;
            }
        }
    }
}

TEST(KRAudioSegment, ImportsEveryCommonFormat)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    constexpr uint64_t kFrames = 44100;

    // Lossless containers give back the staircase (8-bit keeps the top byte).
    struct Lossless {
        const char* name;
        const char* codec;
        int keepBits;
    } lossless[] = {
        { "u8.wav", "pcm_u8", 8 },
        { "s16.wav", "pcm_s16le", 16 },
        { "s24.wav", "pcm_s24le", 16 },
        { "f32.wav", "pcm_f32le", 16 },
        { "a.aiff", "pcm_s16be", 16 },
        { "a.caf", "pcm_s16le", 16 },
        { "a.flac", "flac", 16 },
    };
    for (const Lossless& c : lossless) {
        SCOPED_TRACE(c.name);
        const fs::path source = staircaseFile(c.name, c.codec, kFrames);
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(16, 2, 44100), folder, &error);
        ASSERT_NE(segment, nullptr) << error.description;
        const auto left = channelSamples<int16_t>(*segment, 0);
        ASSERT_EQ(left.size(), kFrames);
        // For u8, drop is 8, so both sides are shifted right by 8 before comparing and only the
        // top byte counts.
        const int drop = 16 - c.keepBits;
        for (uint64_t i = 0; i < kFrames; i += 101)
            ASSERT_EQ(left[i] >> drop, stair(i) >> drop) << i;
        // The frame count is read from the written right-channel file, so the header matches the
        // 44100 frames imported.
        EXPECT_EQ(probe(segment->channelMapFiles()[1]->URL()).frames, long(kFrames));
    }

    // Lossy codecs: a 440 Hz left and 880 Hz right tone, converted to 48 kHz float.
    const std::string tone = "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*880*t):s=44100:d=1' ";
    struct Lossy {
        const char* name;
        const char* codec;
    } lossy[] = { { "tone.mp3", "libmp3lame -b:a 192k" }, { "tone.m4a", "aac -b:a 192k" },
        { "tone.ogg", "libvorbis -q:a 6" } };
    for (const Lossy& c : lossy) {
        SCOPED_TRACE(c.name);
        const fs::path source = TestSupport::home() / c.name;
        ffmpeg(tone + "-c:a " + c.codec + " '" + source.string() + "'");
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(32, 2, 48000), folder, &error);
        ASSERT_NE(segment, nullptr) << error.description;
        // Lossy decoders may add or trim a little; the duration must be within 50 ms of 1 s.
        EXPECT_NEAR(segment->range().duration, 1.0, 0.05);
        for (size_t ch = 0; ch < 2; ++ch) {
            const ProbedStream probed = probe(segment->channelMapFiles()[ch]->URL());
            EXPECT_EQ(probed.channels, 1);
            EXPECT_EQ(probed.sampleRate, 48000);
            EXPECT_NEAR(double(probed.frames), 48000, 2400);
            // The probed frames equal the byte range over 4 float bytes, so the header's data size
            // agrees with the range the segment plays.
            EXPECT_EQ(probed.frames, long(segment->byteRanges()[ch].length / 4));

            const auto samples = channelSamples<float>(*segment, ch);
            // Over the steady middle: RMS of a 0.5 sine and its frequency from zero crossings.
            double energy = 0;
            // Samples 4800 to 43200 (0.1 s to 0.9 s) skip the codec's edges at both ends.
            int crossings = 0;
            const size_t from = 4800, to = 43200;
            for (size_t i = from; i < to; ++i) {
                energy += double(samples[i]) * samples[i];
                crossings += (samples[i - 1] < 0) != (samples[i] < 0);
            }
            const double rms = std::sqrt(energy / double(to - from));
            // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354. The measured level must
            // lie within 0.5 dB of it.
            EXPECT_NEAR(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
            // Each period crosses zero twice, over a window of 38400/48000 = 0.8 s. At 440 Hz that
            // gives 352 periods, 704 crossings.
            const double frequency = crossings / 2.0 / ((to - from) / 48000.0);
            EXPECT_NEAR(frequency, ch == 0 ? 440 : 880, 5);
        }
    }
}

TEST(KRAudioSegment, RateConversionIsContinuous)
{
    const fs::path source = TestSupport::home() / "sine.wav";
    ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=44100:d=2' -c:a pcm_s16le '"
        + source.string() + "'");
    auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(32, 2, 48000), TestSupport::home());
    ASSERT_NE(segment, nullptr);
    const auto samples = channelSamples<float>(*segment, 0);
    // Two seconds at 48 kHz is 96000 frames, with two frames of leeway.
    EXPECT_NEAR(double(samples.size()), 96000, 2);
    // A 0.5 sine of 1 kHz moves at most 2 pi 1000 / 48000 * 0.5 = 0.065 a sample: any
    // restart of the resampler inside the file would show as a larger step.
    float largestStep = 0;
    // The first and last 1000 samples are skipped, so the resampler's start and end don't count.
    for (size_t i = 1000; i + 1000 < samples.size(); ++i)
        largestStep = std::max(largestStep, std::abs(samples[i] - samples[i - 1]));
    EXPECT_LT(largestStep, 0.067f);
    // The largest step should be close to 0.0654. The lower bound shows the full-amplitude tone
    // actually came through.
    EXPECT_GT(largestStep, 0.06f);
}

TEST(KRAudioSegment, ChannelCountsFollowTheTarget)
{
    const fs::path folder = TestSupport::home();
    const fs::path six = folder / "six.wav";
    // sox writes a one-second, six-channel sine. A stereo target must reduce it to two channels.
    ASSERT_EQ(TestSupport::run("sox -n -r 44100 -c 6 '" + six.string() + "' synth 1 sine 440 2>&1"), 0);
    auto stereo = KRAudioSegment::segmentWithContentsOfURL(six, sessionFormat(16, 2, 44100), folder);
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(stereo->channelCount(), 2u);

    // The trailing 1 asks the fixture for a mono staircase.
    const fs::path exact = staircaseFile("exact.wav", "pcm_s16le", 1024, 1);
    auto mono = KRAudioSegment::segmentWithContentsOfURL(exact, sessionFormat(16, 1, 44100), folder);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->channelCount(), 1u);
    // At the same rate, 1024 frames × 2 bytes must come out as exactly 2048, with nothing padded
    // or cut.
    EXPECT_EQ(mono->byteRanges()[0].length, 2048u) << "1024 frames exactly";

    // A mono source on a stereo track plays on both channels.
    auto spread = KRAudioSegment::segmentWithContentsOfURL(exact, sessionFormat(16, 2, 44100), folder);
    ASSERT_NE(spread, nullptr);
    // Both channels must hold the same samples, taken from the one source channel.
    EXPECT_EQ(channelSamples<int16_t>(*spread, 0), channelSamples<int16_t>(*spread, 1));
}

TEST(KRAudioSegment, FailedImportsLeaveNoFiles)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    const fs::path empty = TestSupport::home() / "empty.wav";
    // A zero-byte file.
    std::ofstream(empty).close();
    const fs::path text = TestSupport::home() / "notes.mp3";
    std::ofstream(text) << "this is not audio at all\n";
    const fs::path whole = staircaseFile("whole.wav", "pcm_s16le", 44100);
    const fs::path cut = TestSupport::home() / "cut.wav";
    fs::copy_file(whole, cut);
    // A copy of the WAV cut to half its length, while its header still states the whole length.
    fs::resize_file(cut, fs::file_size(whole) / 2);
    fs::remove(whole);

    // These cover an empty file, text named .mp3, a cut WAV, and a path that never existed. Each
    // must fail with a message and leave nothing behind.
    for (const fs::path& source : { empty, text, cut, TestSupport::home() / "missing.wav" }) {
        SCOPED_TRACE(source.filename());
        Error error;
        EXPECT_EQ(
            KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(16, 2, 48000), folder, &error), nullptr);
        EXPECT_FALSE(error.description.empty());
        EXPECT_EQ(filesIn(folder), 0u) << "every file the import created is removed";
    }
    Error error;
    EXPECT_EQ(KRAudioSegment::segmentWithContentsOfURL(cut, sessionFormat(16, 2, 48000), folder, &error), nullptr);
    // The cut file is expected to fail with a message mentioning truncation.
    EXPECT_NE(error.description.find("truncated"), std::string::npos) << error.description;
    // A destination folder that does not exist must also make the import return null.
    EXPECT_EQ(KRAudioSegment::segmentWithContentsOfURL(cut, sessionFormat(16, 2, 48000), folder / "missing", &error),
        nullptr);

    // The message names the file as the user knows it, however deep it lies, and shows
    // no path: what is read may be a copy of ours.
    fs::path deep = TestSupport::home();
    // Six nested components of 200 characters each.
    for (char c : std::string("abcdef"))
        deep /= std::string(200, c);
    EXPECT_EQ(
        KRAudioSegment::segmentWithContentsOfURL(deep / "x.wav", sessionFormat(16, 2, 48000), folder, &error), nullptr);
    EXPECT_NE(error.description.find("\"x.wav\""), std::string::npos) << error.description;
    EXPECT_EQ(error.description.find(TestSupport::home().string()), std::string::npos) << error.description;
    // KRImportSource gives the name the user knows and the archive it came from. The message must
    // use those, even though the file actually read is cut.wav.
    EXPECT_EQ(KRAudioSegment::segmentWithContentsOfURL(
                  KRImportSource(cut, "take.wav", "beat.zip"), sessionFormat(16, 2, 48000), folder, &error),
        nullptr);
    EXPECT_NE(error.description.find("\"take.wav\" in \"beat.zip\" is truncated"), std::string::npos)
        << error.description;
}

// A float WAV file holding corrupt samples (not numbers, or beyond +120 dBFS) is refused
// with their count and its name, into every session format: never imported as
// full-scale samples nor as silence it does not hold. One whose samples lie within the
// bound imports into a float session sample for sample, the bound itself included.
TEST(KRAudioSegment, CorruptSamplesFailTheImportWithTheirCount)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    // The loudest sample the import allows. The refusal cases place one sample at it and one just
    // past it.
    const float bound = VNSampleRule::kLoudestSample;
    // A mono IEEE float WAV file at 44100 Hz, written by hand so that nothing cleans it.
    const auto floatWave = [](const fs::path& path, const std::vector<float>& samples) {
        // Little-endian in `bytes` bytes, like the helper in the import tests, but limited to 32
        // bits.
        auto le = [](uint32_t value, int bytes) {
            std::string out;
            for (int i = 0; i < bytes; ++i)
                out += char(value >> (8 * i));
            return out;
        };
        const uint32_t dataBytes = uint32_t(samples.size() * 4);
        // Format tag 3 marks IEEE float samples: mono, 44100 Hz, four bytes a frame, 32 bits.
        const std::string header = "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(3, 2) + le(1, 2)
            + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) + le(32, 2) + "data" + le(dataBytes, 4);
        std::ofstream(path, std::ios::binary)
            .write(header.data(), std::streamsize(header.size()))
            .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(dataBytes));
        return path;
    };
    // Five of these samples are corrupt: NaN, both infinities, 1e30, and the float just past
    // -bound. samples[60] sits exactly at the bound and is allowed, so the message must count 5.
    std::vector<float> samples(4410, 0.25f);
    samples[10] = std::nanf("");
    samples[20] = std::numeric_limits<float>::infinity();
    samples[30] = -std::numeric_limits<float>::infinity();
    samples[40] = 1e30f;
    samples[50] = -std::nextafter(bound, HUGE_VALF);
    samples[60] = bound;
    const fs::path source = floatWave(TestSupport::home() / "t0-s0-c0.wav", samples);
    // The refusal holds for integer and float session formats alike, and each attempt leaves the
    // folder empty.
    for (const int format : { 16, 24, 32 }) {
        SCOPED_TRACE(format);
        Error error;
        EXPECT_EQ(
            KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(format, 1, 44100), folder, &error), nullptr);
        EXPECT_NE(error.description.find("\"t0-s0-c0.wav\" is damaged: 5 of its samples are ones no recording can "
                                         "hold"),
            std::string::npos)
            << error.description;
        EXPECT_EQ(filesIn(folder), 0u);
    }

    // Only samples inside the bound, including both of its signs and 123456.5, so this import must
    // succeed.
    std::vector<float> loud(4410, 0.25f);
    loud[10] = bound;
    loud[20] = -bound;
    loud[30] = 123456.5f;
    Error error;
    auto segment = KRAudioSegment::segmentWithContentsOfURL(
        floatWave(TestSupport::home() / "loud.wav", loud), sessionFormat(32, 1, 44100), folder, &error);
    ASSERT_TRUE(segment) << error.description;
    // Exact equality: the float session neither clips, scales nor silences any sample.
    EXPECT_EQ(channelSamples<float>(*segment, 0), loud);
}

TEST(KRAudioSegment, LossyImportsEndAtTheStatedLength)
{
    // Encoders pad their last packet; a 2.5 s source imports as 2.5 s at any session rate.
    const fs::path folder = TestSupport::home();
    struct Case {
        const char* name;
        const char* codec;
        double rate;
        // frames is 2.5 s at the session rate: 110250 at 44100 Hz and 120000 at 48000 Hz. Opus is
        // tested at 48000 Hz only.
        size_t frames;
    } cases[] = {
        { "tone.m4a", "aac -b:a 128k", 44100, 110250 },
        { "tone.m4a", "aac -b:a 128k", 48000, 120000 },
        { "tone.mp3", "libmp3lame", 44100, 110250 },
        { "tone.mp3", "libmp3lame", 48000, 120000 },
        { "tone.opus", "libopus", 48000, 120000 },
        { "tone.ogg", "libvorbis", 44100, 110250 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(int(c.rate)));
        const fs::path source = toneFile(c.name, c.codec);
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(32, 2, c.rate), folder, &error);
        ASSERT_NE(segment, nullptr) << error.description;
        // Four bytes per float frame, so the byte range must hold exactly the stated length.
        EXPECT_EQ(segment->byteRanges()[0].length / 4, c.frames);
        EXPECT_EQ(probe(segment->channelMapFiles()[1]->URL()).frames, long(c.frames));
        EXPECT_DOUBLE_EQ(segment->range().duration, 2.5);
        // The tone runs to the end: the last 10 ms are signal, not padding or silence.
        const auto left = channelSamples<float>(*segment, 0);
        float peak = 0;
        // The last rate/100 samples make 10 ms, that is 441 or 480 samples.
        for (size_t i = left.size() - size_t(c.rate / 100); i < left.size(); ++i)
            peak = std::max(peak, std::abs(left[i]));
        // A peak above 0.4 against the 0.5 tone means the end is still signal.
        EXPECT_GT(peak, 0.4f);
    }
}

TEST(KRAudioSegment, DamagedOrCutFilesFailWithTheirLoss)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    // 400 random bytes in the middle of the audio data, and files that stop early while
    // their container still states the whole length.
    auto damaged = [](const fs::path& whole, const std::string& name) {
        std::ifstream in(whole, std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fixed seed makes the same bytes damaged on every run.
        std::mt19937 random(1);
        for (size_t i = data.size() / 2; i < data.size() / 2 + 400; ++i)
            data[i] = char(random());
        const fs::path out = TestSupport::home() / name;
        std::ofstream(out, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        return out;
    };
    auto cut = [](const fs::path& whole, const std::string& name) {
        const fs::path out = TestSupport::home() / name;
        fs::copy_file(whole, out);
        // The container keeps stating the whole length while only three quarters of the file
        // remain.
        fs::resize_file(out, fs::file_size(whole) * 3 / 4);
        return out;
    };
    const fs::path mp3 = toneFile("whole.mp3", "libmp3lame");
    // faststart moves the m4a index to the front, so a cut file still has its index and the loss
    // falls in the audio.
    const fs::path m4a = toneFile("whole.m4a", "aac -b:a 128k -movflags +faststart");
    const fs::path flac = toneFile("whole.flac", "flac");
    for (const fs::path& source : { damaged(mp3, "damaged.mp3"), damaged(m4a, "damaged.m4a"),
             damaged(flac, "damaged.flac"), cut(mp3, "cut.mp3"), cut(m4a, "cut.m4a"), cut(flac, "cut.flac") }) {
        SCOPED_TRACE(source.filename());
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(16, 2, 44100), folder, &error);
        // If the import wrongly succeeds, the message shows how many frames it produced.
        EXPECT_EQ(segment, nullptr) << (segment ? segment->byteRanges()[0].length / 2 : 0) << " frames";
        EXPECT_TRUE(error.description.find("damaged") != std::string::npos
            || error.description.find("truncated") != std::string::npos)
            << error.description;
        // The segment is released before the count, so only files the import left behind are
        // counted.
        segment.reset();
        EXPECT_EQ(filesIn(folder), 0u);
        // The folder is recreated so each case starts empty.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // The undamaged originals must import, which shows the failures come from the damage.
    for (const fs::path& whole : { mp3, m4a, flac })
        EXPECT_NE(KRAudioSegment::segmentWithContentsOfURL(whole, sessionFormat(16, 2, 44100), folder), nullptr)
            << whole.filename();
}

TEST(KRAudioSegment, ImportSyncsItsFilesAndFolderAndKeepsFFmpegOffStderr)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    const fs::path source = toneFile("tone.mp3", "libmp3lame");
    {
        // Recording is switched on and the list cleared under the lock, so only this import's
        // fsyncs are seen.
        std::lock_guard lock(syncRecord().mutex);
        syncRecord().recording = true;
        syncRecord().synced.clear();
    }
    // Captures everything written to stderr during the import, including any decoder warnings.
    testing::internal::CaptureStderr();
    auto segment = KRAudioSegment::segmentWithContentsOfURL(source, sessionFormat(16, 2, 48000), folder);
    const std::string printed = testing::internal::GetCapturedStderr();
    std::vector<fs::path> synced;
    {
        std::lock_guard lock(syncRecord().mutex);
        // Recording is switched off before any assertion, so a failing assertion can't leave it
        // on.
        syncRecord().recording = false;
        synced = syncRecord().synced;
    }
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(printed, "") << "FFmpeg's warnings are not the user's business";
    for (const auto& file : segment->channelMapFiles())
        EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(file->URL())), synced.end()) << file->URL();
    // The folder itself must be synced too, not only the files in it.
    EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(folder)), synced.end());
}

TEST(KRAudioSegment, ChannelEditsAndCopies)
{
    const ImportedStaircase imported = importStaircase(16, 4410);
    ASSERT_NE(imported.segment, nullptr);
    KRAudioSegment& stereo = *imported.segment;
    // Sets non-default values for every edit, so the copy's checks can tell copied values from
    // defaults.
    stereo.setMuted(true);
    stereo.setPhase(0.01);
    stereo.setFadeInInterval(0.02);
    stereo.setFadeOutInterval(0.03);

    auto copied = std::dynamic_pointer_cast<KRAudioSegment>(stereo.copy());
    ASSERT_NE(copied, nullptr);
    // The copy shares the very file objects and byte ranges of its source.
    EXPECT_EQ(copied->channelMapFiles(), stereo.channelMapFiles());
    EXPECT_EQ(copied->byteRanges(), stereo.byteRanges());
    EXPECT_TRUE(copied->muted());
    EXPECT_EQ(copied->phase(), 0.01);
    EXPECT_EQ(copied->fadeInInterval(), 0.02);
    EXPECT_EQ(copied->fadeOutInterval(), 0.03);
    EXPECT_EQ(copied->range(), stereo.range());

    const auto rightFile = copied->channelMapFiles()[1];
    // Removing channel 0 moves the right channel to index 0. Its sample 5 is -5, the negated
    // staircase.
    copied->removeChannelAtIndex(0);
    ASSERT_EQ(copied->channelCount(), 1u);
    EXPECT_EQ(copied->channelMapFiles()[0], rightFile);
    EXPECT_EQ(channelSamples<int16_t>(*copied, 0)[5], int16_t(-5));
    EXPECT_EQ(stereo.channelCount(), 2u) << "the source keeps its channels";

    // Paste onto a wider track repeats the last channel.
    EXPECT_TRUE(copied->addChannelMapFile(copied->channelMapFiles()[0], copied->byteRanges()[0]));
    EXPECT_EQ(copied->channelCount(), 2u);
    // The range {46, length} runs 46 bytes past the file's end, so it is refused.
    EXPECT_FALSE(copied->addChannelMapFile(rightFile, { 46, rightFile->length() })) << "past the file's end";

    // Both channels share one buffer's data, so removing that buffer removes both channels.
    copied->removeChannel(copied->audioBufferList().buffers[0]);
    EXPECT_EQ(copied->channelCount(), 0u) << "both buffers pointed at the same data";
    EXPECT_EQ(copied->channelMapFiles().size(), 2u) << "files and ranges stay";
}
