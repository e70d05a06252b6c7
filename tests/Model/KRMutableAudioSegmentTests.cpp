/*
 * Exercises a recording segment that preallocates one WAV file per channel in a private temporary
 * folder, appends blocks of 8.24 samples through a mapping, and finalizes the headers on close.
 * The tests check file sizes from the first moment and refused appends past capacity. They read
 * the take while it grows, make creation fail under a file-size limit in a child process, and
 * check that readers on another thread see only frames already written and that flushed pages
 * leave memory. Blocks carry counting samples, so any frame's value shows where it came from.
 */
#include "KRMutableAudioSegment.h"
#include "SegmentFixtures.h"
#include "TestSupport.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace SegmentFixtures;

namespace {

// A stereo 8.24 block of frames whose left channel counts from start.
struct Block {
    // Holds 256 frames at most per channel; the constructor fills only the first `frames` entries
    // and must not be given more.
    int32_t left[256];
    int32_t right[256];
    AudioBufferList list;
    Block(int32_t start, uint32_t frames)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            left[i] = start + int32_t(i);
            right[i] = -(start + int32_t(i));
        }
        // Two buffers, one per channel, each one channel wide and frames × 4 bytes, since an 8.24
        // sample is a 32-bit integer.
        list.numberBuffers = 2;
        list.buffers[0] = { 1, frames * 4, left };
        list.buffers[1] = { 1, frames * 4, right };
    }
};

// Reads a little-endian 32-bit field at a byte offset of a file; a short read leaves the missing
// bytes at 0.
uint32_t headerField(const fs::path& file, size_t offset)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(offset));
    uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    // b[3] is widened to uint32_t before the shift by 24, so a set top bit lands in an unsigned
    // value; the lower bytes promote to int and fit.
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

} // namespace

TEST(KRMutableAudioSegment, FilesHoldTheWholeCapacityFromTheStart)
{
    // 300 s at 48000 Hz is 14,400,000 frames. At 4 bytes each plus a 46-byte header, each channel
    // file holds 57,600,046 bytes before any sample is written.
    auto segment = KRMutableAudioSegment::create(300, sessionFormat(24, 2, 48000));
    ASSERT_NE(segment, nullptr);
    ASSERT_EQ(segment->channelCount(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        const fs::path url = segment->channelMapFiles()[c]->URL();
        EXPECT_EQ(fs::file_size(url), 57'600'046u);
        EXPECT_EQ(url.parent_path(), VNPrivateTemporaryFolder());
        EXPECT_EQ(url.filename().string().rfind(std::string(kVNBundleIdentifier) + "-", 0), 0u);
        EXPECT_EQ(url.string().substr(url.string().size() - 6), "." + std::to_string(c) + ".wav");
        // Byte 22 of a WAV header is the format chunk's channel count, so each single-channel file
        // still records 2.
        EXPECT_EQ(segment->channelMapFiles()[c]->bytes()[22], 2) << "temporary files carry the recording's channels";
    }
    EXPECT_EQ(segment->dataSize(), 0u);
    // The data starts after the 46-byte header, and nothing has been recorded yet.
    EXPECT_EQ(segment->byteRanges()[0], (KRByteRange { 46, 0 }));
}

TEST(KRMutableAudioSegment, AppendsCloseAndRefusals)
{
    // 0.01 s at 48000 Hz is 480 frames, or 1920 bytes of capacity per channel.
    auto segment = KRMutableAudioSegment::create(0.01, sessionFormat(24, 2, 48000)); // 480 frames
    ASSERT_NE(segment, nullptr);
    // The location of 2.0 stays, while each append sets the duration from the frames written.
    segment->setRange({ 2.0, 0 });
    EXPECT_EQ(segment->capacity(), 1920u);
    for (int32_t block = 0; block < 3; ++block)
        EXPECT_TRUE(segment->appendSamples(Block(block * 128, 128).list));
    EXPECT_EQ(segment->dataSize(), 3u * 128 * 4);
    EXPECT_EQ(segment->range().location, 2.0);
    // Three blocks of 128 make 384 frames, 0.008 s at 48000 Hz.
    EXPECT_DOUBLE_EQ(segment->range().duration, 384 / 48000.0);

    EXPECT_FALSE(segment->appendSamples(Block(0, 128).list)) << "384 + 128 frames exceed 480";
    EXPECT_EQ(segment->dataSize(), 3u * 128 * 4) << "a refused append changes nothing";

    const AudioBufferList recorded = segment->audioBufferList();
    ASSERT_EQ(recorded.numberBuffers, 2u);
    EXPECT_EQ(recorded.buffers[1].dataByteSize, 384u * 4);
    // Left samples equal their frame index and right samples its negation, so indexes 300 and 383
    // show both channels landed in place.
    EXPECT_EQ(channelSamples<int32_t>(*segment, 0)[300], 300);
    EXPECT_EQ(channelSamples<int32_t>(*segment, 1)[383], -383);

    // A part of the take while it records, e.g. for the editors.
    auto part = KRAudioSegment::segmentWithSegment(*segment, { 128 / 48000.0, 128 / 48000.0 });
    // The part starts 128 frames in, so its first left sample is 128.
    EXPECT_EQ(channelSamples<int32_t>(*part, 0).front(), 128);

    const fs::path left = segment->channelMapFiles()[0]->URL();
    const fs::path right = segment->channelMapFiles()[1]->URL();
    // close(false) keeps the files; the segment then drops its channels and refuses any further
    // append.
    segment->close(false);
    EXPECT_EQ(segment->channelCount(), 0u);
    EXPECT_FALSE(segment->appendSamples(Block(0, 1).list));
    part.reset();
    segment.reset();
    for (const fs::path& file : { left, right }) {
        ASSERT_TRUE(fs::exists(file));
        // Offset 42 holds the data size, 384 × 4 = 1536 bytes. Offset 4 holds the RIFF size, the
        // file size less 8: 1536 + 46 − 8 = 1574.
        EXPECT_EQ(headerField(file, 42), 384u * 4);
        EXPECT_EQ(headerField(file, 4), 384u * 4 + 38);
    }

    auto deleted = KRMutableAudioSegment::create(0.01, sessionFormat(16, 1, 48000));
    ASSERT_NE(deleted, nullptr);
    const fs::path file = deleted->channelMapFiles()[0]->URL();
    // close(true) removes the file by the time the segment is let go.
    deleted->close(true);
    deleted.reset();
    EXPECT_FALSE(fs::exists(file));

    auto released = KRMutableAudioSegment::create(0.01, sessionFormat(16, 1, 48000));
    const fs::path releasedFile = released->channelMapFiles()[0]->URL();
    released.reset(); // release closes with delete
    EXPECT_FALSE(fs::exists(releasedFile));
}

TEST(KRMutableAudioSegment, FailedCreationYieldsNoneAndNoFiles)
{
    // No channels, or a negative length, make no segment.
    EXPECT_EQ(KRMutableAudioSegment::create(300, sessionFormat(16, 0, 48000)), nullptr);
    EXPECT_EQ(KRMutableAudioSegment::create(-1, sessionFormat(16, 1, 48000)), nullptr);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const fs::path folder = VNPrivateTemporaryFolder(); // the child's own
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process, so creation sees the failure.
        signal(SIGXFSZ, SIG_IGN);
        // Each file may reach 512 KiB, but each needs 10 × 48000 × 2 + 46 = 960,046 bytes.
        rlimit limit { 1 << 19, 1 << 19 }; // stands in for a full disk
        setrlimit(RLIMIT_FSIZE, &limit);
        auto segment = KRMutableAudioSegment::create(10, sessionFormat(16, 2, 48000)); // 960,046 bytes a file
        // _exit skips the test framework's exit handlers, which belong to the parent. The exit
        // status is 0 only when creation failed and left no file behind.
        _exit(segment == nullptr && filesIn(folder) == 0 ? 0 : 1);
    }
    int status = 0;
    // The parent requires a normal exit with status 0, so a crash or signal in the child also
    // fails the test.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KRMutableAudioSegment, ReadersSeeOnlyBytesInPlace)
{
    auto segment = KRMutableAudioSegment::create(2, sessionFormat(24, 2, 48000));
    ASSERT_NE(segment, nullptr);
    std::atomic<bool> done { false };
    // The render thread appends 1500 blocks of 64 frames, 96000 frames in all, exactly the 2 s of
    // capacity.
    std::thread render([&] {
        for (int32_t start = 0; start + 64 <= 96000; start += 64)
            segment->appendSamples(Block(start, 64).list);
        done = true;
    });
    uint64_t checks = 0;
    // Reads race the appends: any frame count visible to a reader must already have its last
    // sample written, and that sample's value is its own index.
    while (!done.load()) {
        const AudioBufferList list = segment->audioBufferList();
        const uint32_t frames = list.buffers[0].dataByteSize / 4;
        if (frames) {
            int32_t last;
            std::memcpy(&last, static_cast<const uint8_t*>(list.buffers[0].data) + (frames - 1) * 4, 4);
            ASSERT_EQ(last, int32_t(frames - 1));
            ++checks;
        }
    }
    render.join();
    EXPECT_EQ(segment->dataSize(), 96000u * 4);
    EXPECT_DOUBLE_EQ(segment->range().duration, 2.0);
}

// A long take does not keep in memory what it wrote: the flushing thread lets the pages
// written back go while the render thread goes on appending, and every frame is still
// there, through the mapping and in the files.
TEST(KRMutableAudioSegment, WrittenPagesLeaveMemoryWithEveryFrameKept)
{
    // 960,000 frames make 3750 blocks of 256; the 21 s capacity leaves a second to spare.
    constexpr int32_t kFrames = 48000 * 20;
    auto segment = KRMutableAudioSegment::create(21, sessionFormat(24, 2, 48000));
    ASSERT_NE(segment, nullptr);
    std::atomic<bool> done { false };
    std::thread render([&] {
        for (int32_t start = 0; start < kFrames; start += 256)
            EXPECT_TRUE(segment->appendSamples(Block(start, 256).list));
        done = true;
    });
    // flushRecorded runs again and again on this thread while appends go on, then once more after
    // the last block.
    while (!done.load())
        segment->flushRecorded(0);
    render.join();
    segment->flushRecorded(0);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (const auto& file : segment->channelMapFiles()) {
        const size_t resident = TestSupport::residentBytesOf(file->bytes());
        // The upper bound is the stretch kept behind the write position plus two 4096-byte pages
        // of slack.
        EXPECT_LE(resident, KRMutableAudioSegment::kKeepWritten + 2 * 4096) << "of " << kFrames * 4 << " bytes written";
        // Kept: the header's page and the whole stretch just behind the write position.
        EXPECT_GE(resident, KRMutableAudioSegment::kKeepWritten + page);
    }

    const std::vector<int32_t> left = channelSamples<int32_t>(*segment, 0);
    const std::vector<int32_t> right = channelSamples<int32_t>(*segment, 1);
    ASSERT_EQ(left.size(), size_t(kFrames));
    int32_t wrong = 0;
    // Counts mismatches instead of asserting each of 960,000 frames, which keeps a failure's
    // output short.
    for (int32_t i = 0; i < kFrames; ++i)
        wrong += left[size_t(i)] != i || right[size_t(i)] != -i;
    EXPECT_EQ(wrong, 0);

    const fs::path url = segment->channelMapFiles()[0]->URL();
    segment->close(false);
    segment.reset();
    // After close(false) and release, the file is read back from disk.
    const std::string bytes = TestSupport::readFile(url);
    ASSERT_GE(bytes.size(), kKRWaveHeaderSize + size_t(kFrames) * 4);
    int32_t last = 0;
    // The last sample sits at the header size plus 959,999 × 4 bytes and must equal 959,999.
    std::memcpy(&last, bytes.data() + kKRWaveHeaderSize + (kFrames - 1) * 4, 4);
    EXPECT_EQ(last, kFrames - 1);
    // The data size field holds 960,000 × 4 = 3,840,000 bytes.
    EXPECT_EQ(headerField(url, 42), uint32_t(kFrames) * 4);
}
