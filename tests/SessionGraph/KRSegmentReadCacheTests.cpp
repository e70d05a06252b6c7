// A player streaming its segments through the read cache on a device's real-time
// thread, against the files' samples: every frame is exact where the helper had read it
// in (paced), and silence, counted, where it had not (unpaced), never read from the file
// there; off such a thread or for writable files, where the cache is not used, every
// frame is exact.

#include "GraphTestSupport.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRSegmentReadCache.h"
#include "RealTimeThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

constexpr double kRate = 44100;
constexpr uint32_t kCycle = 512;
// Float frames in one block: a float staircase behind a 46-byte header has samples
// that straddle the blocks' edges.
constexpr int64_t kBlockFrames = int64_t(KRSegmentReadCache::kBlockBytes / 4);

// A segment of a float staircase: source frame i of channel c sounds offset + i + c / 2.
struct Piece {
    int64_t location;
    int64_t duration; // the range; longer than the source loops it
    int64_t phase;
    int64_t sourceFrames;
    float offset;
};

// The pulls: a seek (seconds; negative: none) before `frames` frames in cycles. An
// announced seek is told to the player before it is applied, as the graph's seek does.
struct Step {
    double seek;
    int64_t frames;
    bool announced = false;
};

struct Case {
    const char* name;
    uint32_t channels;
    std::vector<Piece> pieces; // in the track's order, front first; ranges apart
    std::vector<Step> steps;
    // Frames of each channel a device's thread must read in place: the helper cannot
    // have read them ahead (a jump it was not told of, far from what it read).
    uint64_t mustMiss = 0;
};

float sourceSample(const Piece& piece, int64_t at, uint32_t channel)
{
    return piece.offset + float(at) + 0.5f * float(channel);
}

// What timeline frame `frame` sounds, from the pieces alone.
float expected(const Case& c, int64_t frame, uint32_t channel)
{
    for (const Piece& piece : c.pieces) {
        if (frame < piece.location || frame >= piece.location + piece.duration)
            continue;
        const int64_t source = frame - piece.location + piece.phase;
        return source < 0 ? 0.0f : sourceSample(piece, source % piece.sourceFrames, channel);
    }
    return 0.0f;
}

enum class Thread { Offline, RealTimePaced, RealTimeUnpaced };

struct Heard {
    std::vector<int64_t> frames; // the timeline frame of each frame heard
    std::vector<bool> afterJump; // whether it was heard in a cycle right after a jump
    std::vector<std::vector<float>> samples;
    uint64_t mayMiss = 0; // frames of each channel in cycles that came right after a jump
    uint64_t missed = 0;
    uint64_t uncached = 0;
};

// Touches the stack a render may use, so that its first use inside a guard maps no page.
void touchStack()
{
    volatile char stack[256 * 1024];
    for (size_t i = 0; i < sizeof stack; i += 512)
        stack[i] = 0;
}

// The files as a finished take's are: mapped read-only, which the cache reads ahead; or
// writable, as a recording's, which a writer may be changing as they play: the player
// reads those in place.
std::shared_ptr<KRAudioSegment> segmentOf(const StreamDescription& format,
    const std::vector<std::vector<uint8_t>>& channels, const Piece& piece, bool readOnly)
{
    auto segment = audioSegment(format, channels, double(piece.location) / kRate, double(piece.duration) / kRate,
        readOnly ? Mapping::ReadOnly : Mapping::Writable);
    segment->setPhase(double(piece.phase) / kRate);
    return segment;
}

Heard play(const Case& c, Thread thread, bool readOnly)
{
    const auto format = sessionFormat(32, c.channels, kRate);
    auto track = KRSoundTrack::create(&format, c.channels == 1 ? KRTrackTypeMono : KRTrackTypeStereo);
    // Added back first, so the first piece ends up in front.
    for (auto piece = c.pieces.rbegin(); piece != c.pieces.rend(); ++piece) {
        std::vector<std::vector<uint8_t>> channels;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            std::vector<float> samples(size_t(piece->sourceFrames));
            for (int64_t i = 0; i < piece->sourceFrames; ++i)
                samples[size_t(i)] = sourceSample(*piece, i, ch);
            channels.push_back(bytesOf(samples));
        }
        track->addSegment(segmentOf(format, channels, *piece, readOnly));
    }
    auto unit = std::make_shared<KRAudioTrackAudioUnit>(track);
    auto client = std::make_shared<MessageRecorder>();
    EXPECT_TRUE(client->attach(unit));
    EXPECT_TRUE(client->initialize());
    EXPECT_TRUE(client->start());
    const KRSegmentReadCache& cache = *unit->readCache();

    Heard heard;
    heard.samples.resize(c.channels);
    auto run = [&] {
        RealTimeThread::setCurrent(thread != Thread::Offline);
        int64_t position = 0;
        // The start was announced: a paced player starts once the helper has read there,
        // as the transport has it wait.
        const bool paced = thread == Thread::RealTimePaced;
        if (paced) {
            EXPECT_TRUE(eventually([&] { return cache.jumpReadAhead(); })) << "the helper never read the start";
        }
        bool jumped = !paced;
        for (const Step& step : c.steps) {
            if (step.seek >= 0) {
                if (step.announced)
                    unit->readAheadOfSeek(step.seek);
                if (step.announced && thread == Thread::RealTimePaced) {
                    EXPECT_TRUE(eventually([&] { return cache.caughtUp(); })) << "the helper never caught up";
                }
                unit->setCurrentPosition(step.seek);
                position = int64_t(KRWholeFrames(step.seek * kRate));
                jumped = !step.announced;
            }
            for (int64_t done = 0; done < step.frames; done += kCycle) {
                Buffers buffers(c.channels, kCycle);
                uint32_t flags = 0;
                EXPECT_EQ(guardedPull(*client, &buffers.list, kCycle, &flags), 0);
                const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
                for (uint32_t i = 0; i < kCycle; ++i) {
                    heard.frames.push_back(position + i);
                    heard.afterJump.push_back(jumped);
                    for (uint32_t ch = 0; ch < c.channels; ++ch)
                        heard.samples[ch].push_back(silent ? 0.0f : buffers.channel(ch)[i]);
                }
                heard.mayMiss += jumped ? uint64_t(kCycle) * c.channels : 0;
                position += kCycle;
                jumped = false;
                // A card's clock leaves the helper time between cycles; how much, no
                // test can say: wait for it. The helper comes when such a clock would
                // have brought the player to where it needs it; these cycles keep none,
                // so the wait stands in for that time by waking it.
                if (thread == Thread::RealTimePaced) {
                    EXPECT_TRUE(eventually([&] {
                        KRSegmentPrefetcher::wake();
                        return cache.caughtUp();
                    })) << "the helper never caught up";
                }
            }
        }
    };
    if (thread == Thread::Offline)
        run();
    else
        std::thread(run).join();
    heard.missed = cache.missedFrames();
    heard.uncached = cache.uncachedReads();
    client->stop();
    client->uninitialize();
    return heard;
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> table {
        { "seek back past the cache", 1, { { 0, 400000, 0, 400000, 1 } },
            { { -1, 200000 }, { 1000 / kRate, 20000 }, { 150000 / kRate, 4096 }, { 2000 / kRate, 4096, true } } },
        { "a jump the helper was not told of", 1, { { 0, 4000000, 0, 4000000, 1 } },
            { { -1, 4096 }, { 3000000 / kRate, 4096 } }, kCycle },
        { "audio shorter than a block, looped", 1, { { 300, 9000, 0, 1000, 1 } }, { { -1, 10240 } } },
        { "the last partial block", 1, { { 0, 2 * kBlockFrames + 77, 0, 2 * kBlockFrames + 77, 1 } },
            { { 30000 / kRate, 4096 } } },
        { "a join inside a block and a cycle", 1, { { 0, 20000, 0, 20000, 1 }, { 20000, 40000, 300, 100000, 500000 } },
            { { -1, 61440 } } },
        { "a source starting after its segment, two channels", 2, { { 1000, 50000, -700, 60000, 1 } },
            { { -1, 30720 }, { 40000 / kRate, 15360 } } },
    };
    return table;
}

} // namespace

TEST(KRSegmentReadCache, EveryFrameIsTheFilesSampleWhetherTheCacheHeldItOrNot)
{
    // The first caches are made while the pool readies blocks ahead, as monitoring has it
    // do: they wait for theirs, and no two share one.
    KRSegmentReadCache::prepareAhead(16);
    for (const Case& c : cases()) {
        for (bool readOnly : { true, false }) {
            for (Thread thread : { Thread::Offline, Thread::RealTimePaced, Thread::RealTimeUnpaced }) {
                const Heard heard = play(c, thread, readOnly);
                const std::string where = std::string(c.name)
                    + (readOnly ? ", read-only files, " : ", writable files, ")
                    + (thread == Thread::Offline              ? "offline"
                            : thread == Thread::RealTimePaced ? "real-time, paced"
                                                              : "real-time, unpaced");
                // A frame the cache did not hold plays as silence, and is counted as missed:
                // any frame unpaced, one right after a jump the helper was not told of paced.
                auto mayBeSilent = [&](size_t i) {
                    return readOnly
                        && (thread == Thread::RealTimeUnpaced
                            || (thread == Thread::RealTimePaced && heard.afterJump[i]));
                };
                size_t wrong = 0, silent = 0, sounded = 0;
                for (size_t i = 0; i < heard.frames.size(); ++i) {
                    for (uint32_t ch = 0; ch < c.channels; ++ch) {
                        const float want = expected(c, heard.frames[i], ch);
                        const float got = heard.samples[ch][i];
                        sounded += got != 0.0f;
                        if (got == want)
                            continue;
                        if (mayBeSilent(i) && got == 0.0f) {
                            ++silent;
                            continue;
                        }
                        if (wrong++ == 0)
                            ADD_FAILURE() << where << ": frame " << heard.frames[i] << " channel " << ch << " is "
                                          << got << ", not " << want;
                    }
                }
                EXPECT_EQ(wrong, 0u) << where;
                EXPECT_GT(sounded + silent, heard.frames.size() / 4) << where << ": the check met sound";
                if (thread == Thread::Offline || !readOnly) {
                    EXPECT_EQ(heard.missed, 0u) << where << ": read in place, not through the cache";
                } else {
                    EXPECT_GE(heard.missed, c.mustMiss * c.channels) << where << ": the miss was not met";
                    EXPECT_LE(silent, heard.missed) << where << ": silence that was not counted";
                }
                if (thread == Thread::RealTimePaced) {
                    EXPECT_LE(heard.missed, heard.mayMiss) << where << ": read in place once the helper had caught up";
                    EXPECT_EQ(heard.uncached > 0, readOnly) << where << ": read past the page cache";
                }
            }
        }
    }
}

// The render thread does not tell the helper of an edit: the edit wakes it, and it reads
// ahead again for the track's segments as they are now. Nothing plays here, so nothing
// else would bring it.
TEST(KRSegmentReadCache, AnEditWakesTheHelperToReadAheadAgain)
{
    const auto format = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    auto unit = std::make_shared<KRAudioTrackAudioUnit>(track);
    auto client = std::make_shared<MessageRecorder>();
    ASSERT_TRUE(client->attach(unit));
    ASSERT_TRUE(client->initialize());
    const KRSegmentReadCache& cache = *unit->readCache();
    for (int edit = 0; edit < 3; ++edit) {
        track->addSegment(audioSegment(format, { constantFloat(4096, float(edit + 1)) }, 0, 0, Mapping::ReadOnly));
        EXPECT_TRUE(eventually([&] { return cache.caughtUp(); })) << "edit " << edit;
    }
    client->uninitialize();
}

// A player on a device's thread whose blocks are not in yet (a jump the helper was not
// told of) plays silence there and counts it, and touches no page of the file: those
// pages, dropped from memory, would each be read from the disk on the device's thread.
TEST(KRSegmentReadCache, AMissPlaysSilenceAndReadsNoPageOfTheFile)
{
    const auto format = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    constexpr int64_t kFrames = 4'000'000, kJump = 3'000'000;
    auto segment = audioSegment(format, { constantFloat(size_t(kFrames), 0.5f) }, 0, 0, Mapping::ReadOnly);
    const VNMemoryMappedFile& file = *segment->channelMapFiles()[0];
    track->addSegment(segment);

    // The file's pages around the jump leave the page cache: touching one reads the disk.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t jumpByte = (kKRWaveHeaderSize + uint64_t(kJump) * 4) / page * page;
    const int fd = open(file.URL().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    unsigned char resident[16] = {};
    ASSERT_EQ(mincore(const_cast<uint8_t*>(file.bytes()) + jumpByte, 16 * page, resident), 0);
    if (std::any_of(std::begin(resident), std::end(resident), [](unsigned char in) { return in & 1; }))
        GTEST_SKIP() << "this file system keeps the file in memory: no page of it would be read";

    auto unit = std::make_shared<KRAudioTrackAudioUnit>(track);
    auto client = std::make_shared<MessageRecorder>();
    ASSERT_TRUE(client->attach(unit));
    ASSERT_TRUE(client->initialize());
    ASSERT_TRUE(client->start());
    std::thread([&] {
        RealTimeThread::setCurrent(true);
        touchStack();
        Buffers buffers(1, kCycle);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*client, &buffers.list, kCycle, &flags), 0); // a first cycle, at the start
        unit->setCurrentPosition(double(kJump) / kRate);
        buffers.reset(kCycle);
        std::fill_n(reinterpret_cast<float*>(buffers.memory[0].data()), kCycle, 1.0f);
        flags = 0;
        const AudioTimeStamp zero;
        RealtimeGuard guard;
        EXPECT_EQ(VNAudioUnit::pull(*client, &buffers.list, kCycle, &zero, &flags), 0);
        EXPECT_EQ(guard.pagesRead(), 0u) << "the device's thread read the file";
        EXPECT_EQ(guard.violations(), 0u);
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        EXPECT_TRUE(silent || std::all_of(buffers.channel(0), buffers.channel(0) + kCycle, [](float s) {
            return s == 0;
        })) << "what the cache did not hold plays as silence";
    }).join();
    EXPECT_GE(unit->readCache()->missedFrames(), uint64_t(kCycle));
    client->stop();
    client->uninitialize();
}

// The render thread reaches a jump at a cycle's start and tells where it plays at the
// cycle's end: a helper that looks in between must still keep the jump's blocks, and
// not give them to the stretch the player has just left.
TEST(KRSegmentReadCache, AJumpReachedKeepsItsBlocksBeforeTheCycleEnds)
{
    const auto format = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    constexpr int64_t kFrames = 4'000'000, kBefore = 200'000, kJump = 3'000'000;
    auto segment = audioSegment(format, { constantFloat(size_t(kFrames), 0.5f) }, 0, 0, Mapping::ReadOnly);
    const VNMemoryMappedFile& file = *segment->channelMapFiles()[0];
    track->addSegment(segment);
    KRSegmentReadCache cache(track, 1, 4, kRate);
    const auto* samples = static_cast<const uint8_t*>(segment->audioBufferList().buffers[0].data);
    const uint64_t jumpByte = uint64_t(samples - file.bytes()) + uint64_t(kJump) * 4;

    cache.playFrom(kBefore, false);
    ASSERT_TRUE(eventually([&] {
        KRSegmentPrefetcher::wake();
        return cache.caughtUp();
    }));
    cache.readAheadOf(kJump);
    ASSERT_TRUE(eventually([&] { return cache.jumpReadAhead(); }));
    cache.readAheadOf(kJump); // the seek announces it again
    EXPECT_TRUE(cache.jumpReadAhead()) << "announced again, the jump is the one already read ahead";

    cache.reachedJumps(kJump);
    std::vector<uint8_t> first(2 * KRSegmentReadCache::kBlockBytes);
    for (int look = 0; look < 50; ++look) {
        ASSERT_TRUE(prefetcherCaughtUp()) << "the helper took no pass (look " << look << ")";
        ASSERT_TRUE(cache.copy(0, file, jumpByte, first.size(), first.data()))
            << "the jump's blocks went before its first cycle ended (look " << look << ")";
    }
    EXPECT_TRUE(eventually([&] {
        KRSegmentPrefetcher::wake();
        return cache.caughtUp();
    }));
    EXPECT_EQ(cache.missedFrames(), 0u);
}
