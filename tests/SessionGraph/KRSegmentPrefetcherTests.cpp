#include "KRSegmentPrefetcher.h"
#include "ModelRig.h"

#include "GraphTestSupport.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRTrackFactory.h"
#include "RealTimeThread.h"
#include "TestSupport.h"
#include "VNMemoryMappedFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

uint8_t patternAt(uint64_t at) { return uint8_t(at * 7 + at / 4096); }

using GraphTest::eventually;

} // namespace

// A long play does not keep what it passed: the pages far behind each request go from
// memory, and reading back from the start (a seek to an earlier time) finds every byte.
TEST(KRSegmentPrefetcherTest, PagesFarBehindThePositionGoAndComeBackIntact)
{
    constexpr uint64_t kLength = 16 << 20;
    auto file = VNMemoryMappedFile::create(kLength);
    ASSERT_TRUE(file);
    for (uint64_t at = 0; at < kLength; ++at)
        file->mutableBytes()[at] = patternAt(at);
    ASSERT_GE(TestSupport::residentBytesOf(file->bytes()), kLength / 2);

    const uint64_t before = KRSegmentPrefetcher::handledRequests();
    uint64_t requests = 0;
    {
        KRSegmentPrefetcher::Queue queue;
        for (uint64_t at = 0; at + KRSegmentPrefetcher::kTrigger <= kLength; at += KRSegmentPrefetcher::kTrigger) {
            queue.request(file, at, KRSegmentPrefetcher::kReadAhead, at);
            ++requests;
            // The render thread asks every few cycles; the queue holds only so many.
            ASSERT_TRUE(eventually([&] { return KRSegmentPrefetcher::handledRequests() >= before + requests; }));
        }
    }
    const size_t resident = TestSupport::residentBytesOf(file->bytes());
    EXPECT_LE(resident, KRSegmentPrefetcher::kKeepBehind + KRSegmentPrefetcher::kReleaseStep + 128 * 1024)
        << "of " << kLength << " bytes passed";

    uint64_t wrong = 0;
    for (uint64_t at = 0; at < kLength; ++at)
        wrong += file->bytes()[at] != patternAt(at);
    EXPECT_EQ(wrong, 0u);
}

// A device's real-time thread never wakes the helper: a request made there waits for
// the helper to come on its own, by the frame the player said it needs it, worked out
// from where the player is. A player that names no such frame is not come for.
TEST(KRSegmentPrefetcherTest, ARealTimePlayerIsServedByTheFrameItNamesWithoutWakingTheHelper)
{
    auto file = VNMemoryMappedFile::create(1 << 20);
    ASSERT_TRUE(file);
    KRSegmentPrefetcher::Queue queue;
    queue.setRate(48000);
    auto onDeviceThread = [](auto&& work) {
        std::thread([&] {
            RealTimeThread::setCurrent(true);
            work();
        }).join();
    };
    auto ask = [&] { queue.request(file, 0, KRSegmentPrefetcher::kReadAhead, 0); };
    using Pace = KRSegmentPrefetcher::Pace;

    // Needed nowhere: the helper, once it has looked (a request from another thread
    // wakes it), sleeps until woken, and the device's request waits.
    onDeviceThread([&] { queue.paceAt(0, Pace::kNowhere); });
    uint64_t served = KRSegmentPrefetcher::handledRequests();
    ask();
    ASSERT_TRUE(eventually([&] { return KRSegmentPrefetcher::handledRequests() > served; }));
    served = KRSegmentPrefetcher::handledRequests();
    onDeviceThread(ask);
    // A wake is a post on the helper's semaphore, which nothing outside can see until the
    // helper takes its pass: no later event tells that none came. The pause is one-sided: a
    // helper left asleep passes however slow the machine, and one woken is caught whenever
    // it runs within the pause, which on an idle machine it does in microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(KRSegmentPrefetcher::handledRequests(), served) << "the device's request woke the helper";
    KRSegmentPrefetcher::wake();
    ASSERT_TRUE(eventually([&] { return KRSegmentPrefetcher::handledRequests() > served; }));

    // Needed a tenth of a second on: once the helper knows, it comes by then unwoken.
    onDeviceThread([&] { queue.paceAt(0, 4800); });
    served = KRSegmentPrefetcher::handledRequests();
    ask();
    ASSERT_TRUE(eventually([&] { return KRSegmentPrefetcher::handledRequests() > served; }));
    for (int i = 0; i < 3; ++i) {
        served = KRSegmentPrefetcher::handledRequests();
        onDeviceThread(ask);
        EXPECT_TRUE(eventually([&] { return KRSegmentPrefetcher::handledRequests() > served; })) << "request " << i;
    }
}

// At steady play on a device's clock the helper comes on its own, from where the players
// are: once playback has started nothing wakes it, yet the players find their audio
// read ahead.
TEST(KRSegmentPrefetcherTest, AtSteadyPlayTheHelperComesOnItsOwnUnwoken)
{
    useNullDevice(NullDevicePacing::RealTime);
    ModelRig rig(48000, 32, "Steady.vtpr");
    const StreamDescription format = GraphTest::sessionFormat(32, 1, 48000);
    constexpr double kSeconds = 12;
    for (int t = 0; t < 4; ++t) {
        auto track
            = KRTrackFactory::trackOfType(KRTrackTypeMono, rig.session->sampleFormat(), rig.session->sampleRate());
        ASSERT_TRUE(rig.model->addTrack(track));
        track->addSegment(GraphTest::audioSegment(
            format, { GraphTest::constantFloat(size_t(48000 * kSeconds), 0.25f) }, 0, 0, GraphTest::Mapping::ReadOnly));
        rig.model->setTrackRecordable(track, false);
    }
    rig.model->play();
    ASSERT_TRUE(eventually([&] { return rig.graphPosition() > 0.5; })) << "the graph never played";
    const double from = rig.graphPosition();
    const uint64_t wakeUps = KRSegmentPrefetcher::wakeUps();
    // A mono float track's cache reads 4 s ahead and is told every 2 s.
    ASSERT_TRUE(eventually([&] { return rig.graphPosition() > kSeconds - 1; }));
    const double played = rig.graphPosition() - from;
    const uint64_t woken = KRSegmentPrefetcher::wakeUps() - wakeUps;
    uint64_t missed = 0;
    for (const KRAudioTrackAudioUnit* player :
        KRAudioGraphFactory::planOfGraph(rig.model->activeAudioGraph().get())->audioTracks)
        missed += player->readCache()->missedFrames();
    rig.model->stop();
    EXPECT_GE(woken, 1u) << "the helper never came on its own";
    // Had the helper not come after the start, two thirds of it would have been read in
    // place.
    EXPECT_LT(double(missed), 4 * 48000 * played / 4) << "frames read in place over " << played << " s";
}

// The helper sleeps until a player gets to the frame it is needed by, at the speed the
// player was seen going (never slower than its device's rate), and never briefly: a
// player already there, or one that stood still, is looked at again later, not at once.
TEST(KRSegmentPrefetcherTest, TheHelperSleepsUntilThePlayerGetsWhereItIsNeeded)
{
    using Pace = KRSegmentPrefetcher::Pace;
    constexpr int64_t kSecond = 1'000'000'000;
    struct Case {
        const char* what;
        int64_t firstFrame; // at time 0
        int64_t secondFrame; // at time 1 s
        int64_t neededBy;
        int64_t expected; // the sleep after the second look
    };
    const Case cases[] = {
        { "a second away at the device's rate", 0, 48000, 96000, kSecond },
        { "at twice the rate: half the time", 0, 96000, 144000, kSecond / 2 },
        { "slower than the rate: the rate holds", 0, 24000, 72000, kSecond },
        { "already past it: the shortest sleep", 0, 48000, 1000, KRSegmentPrefetcher::kShortestSleep },
        { "a jump back tells no speed", 480000, 0, 48000, kSecond },
        { "stood still: a second at least", 1000, 1000, 1100, kSecond },
        { "nowhere: until woken", Pace::kNowhere, Pace::kNowhere, 48000, KRSegmentPrefetcher::kNever },
    };
    for (const Case& c : cases) {
        Pace pace;
        pace.setRate(48000);
        pace.at(c.firstFrame);
        pace.untilFrame(c.neededBy, 0);
        pace.at(c.secondFrame);
        const int64_t sleep = pace.untilFrame(c.neededBy, kSecond);
        EXPECT_NEAR(double(sleep), double(c.expected), 1e6) << c.what;
    }
}

// The helper thread lives while a player may ask: the graph's last player going stops
// and joins it, with no queue left behind, nor a read cache (a device paced as a card
// plays through one).
TEST(KRSegmentPrefetcherTest, TheHelperStopsWithTheLastPlayerOfAStoppedGraph)
{
    for (NullDevicePacing pacing : { NullDevicePacing::FreeRunning, NullDevicePacing::RealTime }) {
        useNullDevice(pacing);
        ModelRig rig(48000, 16, "Prefetch.vtpr");
        auto track
            = KRTrackFactory::trackOfType(KRTrackTypeMono, rig.session->sampleFormat(), rig.session->sampleRate());
        ASSERT_TRUE(rig.model->addTrack(track));
        const StreamDescription format = GraphTest::sessionFormat(16, 1, 48000);
        track->addSegment(GraphTest::audioSegment(format, { GraphTest::stairs16(48000 * 20) }, 0));
        rig.model->setTrackRecordable(track, false);

        rig.model->play();
        ASSERT_TRUE(eventually([&] { return KRSegmentPrefetcher::helperRunning(); }));
        ASSERT_TRUE(eventually([&] { return rig.graphPosition() > 1.0; })) << "the graph never played";
        rig.model->stop();
        EXPECT_EQ(KRSegmentPrefetcher::registeredQueues(), 0u);
        EXPECT_FALSE(KRSegmentPrefetcher::helperRunning());
    }
}
