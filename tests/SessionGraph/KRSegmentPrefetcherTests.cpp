#include "KRSegmentPrefetcher.h"
#include "ModelRig.h"

#include "GraphTestSupport.h"
#include "KRTrackFactory.h"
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

// While players keep asking, the helper looks at their queues on its own and a request
// wakes nothing; a while after the last one it sleeps until woken again. A request made
// as it goes to sleep, or long after, is served all the same.
TEST(KRSegmentPrefetcherTest, RequestsAreServedWhetherTheHelperLooksOnItsOwnOrSleeps)
{
    auto file = VNMemoryMappedFile::create(1 << 20);
    ASSERT_TRUE(file);
    KRSegmentPrefetcher::Queue queue;
    uint64_t expected = KRSegmentPrefetcher::handledRequests();
    auto ask = [&] {
        queue.request(file, 0, KRSegmentPrefetcher::kReadAhead, 0);
        ++expected;
        return eventually([&] { return KRSegmentPrefetcher::handledRequests() >= expected; });
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ask()) << "request " << i << " while the helper looks on its own";
    // Past the few seconds it keeps looking after the last request, at and around the
    // moment it stops.
    for (int waitMs : { 2950, 3050, 4000 }) {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        ASSERT_TRUE(ask()) << "after " << waitMs << " ms without requests";
    }
}

// The helper thread lives while a player may ask: the graph's last player going stops
// and joins it, with no queue left behind, nor a read cache (a device paced as a card
// plays through one).
TEST(KRSegmentPrefetcherTest, TheHelperStopsWithTheLastPlayerOfAStoppedGraph)
{
    for (NullDevicePacing pacing : { NullDevicePacing::FreeRunning, NullDevicePacing::RealTime }) {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = pacing;
        AudioSession::shared().setDeviceOptions(options);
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
