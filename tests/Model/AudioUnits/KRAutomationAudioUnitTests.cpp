/*
 * Tests how the automation unit at the graph's root sets the master mixer's per-track volume and
 * pan on each render cycle, in both the offline and the real-time graph. The fixture builds a
 * session with one mono track at volume 0.8 and a constant segment from 10 to 15 s with a 1-second
 * fade-in. It builds, initializes, parameterizes and starts the graph, then lets each test pull
 * single 512-frame cycles at chosen positions. The real-time test also checks that values reach
 * the track only once the main run loop runs.
 */
#include "GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRModel.h"
#include "MainRunLoop.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

constexpr double kRate = 44100;

struct AutomationFixture {
    explicit AutomationFixture(bool realtime)
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 32, ""))
        , factory(model)
    {
        const auto format = sessionFormat(32, 1, kRate);
        track = KRSoundTrack::create(&format, KRTrackTypeMono);
        track->setName("T");
        track->setOutput("output");
        track->setVolume(0.8f);
        session->addTrack(track);
        // With a 1 s fade-in starting at 10 s, the tests expect a dimmer of 0.5 at 10.5 s and 0.25
        // at 10.25 s.
        segment = audioSegment(format, { constantFloat(44100, 0.5f) }, 10.0, 5.0);
        segment->setFadeInInterval(1.0);
        track->addSegment(segment);
        root = factory.audioGraphForSession(*session, realtime);
        // The mixer is reached through the graph's plan; the pointer stays valid only while root
        // is alive.
        master = KRAudioGraphFactory::planOfGraph(root.get())->master;
        EXPECT_TRUE(root->initialize());
        // Parameters are applied after initialize and before start, in that order.
        factory.applyParametersOfSession(*session, root.get());
        EXPECT_TRUE(root->start());
    }
    ~AutomationFixture()
    {
        // Teardown runs in reverse of setup: stop before uninitialize.
        root->stop();
        root->uninitialize();
    }
    // One 512-frame cycle from `position`.
    void cycleAt(double position)
    {
        // The position is set before the pull, so the cycle reads automation and fades at that
        // time.
        factory.setCurrentPosition(position, root.get());
        Buffers buffers(2, 512);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
    }
    void automate(std::string_view parameter, std::vector<KRAutomationMark> marks)
    {
        for (const auto& mark : marks)
            track->addAutomationMark(mark, std::string(parameter));
        track->setAutomationParameterEnabled(std::string(parameter), true);
    }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<KRAudioSegment> segment;
    std::shared_ptr<KRAutomationAudioUnit> root;
    KRMasterMixerAudioUnit* master = nullptr;
};

} // namespace

TEST(KRAutomationAudioUnit, OneGainRuleInBothModes)
{
    for (bool realtime : { false, true }) {
        AutomationFixture f(realtime);
        // Automation off: stored volume x fade dimmer.
        f.cycleAt(10.5);
        // 0.8 x 0.5 = 0.4, halfway through the fade-in.
        EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.8f * 0.5f) << realtime;
        // No segment covers 3 s, so the dimmer is 1 and only the stored 0.8 remains.
        f.cycleAt(3.0); // outside every segment
        EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.8f) << realtime;
        // Automation on: automation value x fade dimmer; the stored level plays no part.
        f.automate(kKRVolumeParameter, { { 0.0f, 0.5f } });
        f.cycleAt(10.25);
        // 0.5 x 0.25 = 0.125 at a quarter of the way through the fade.
        EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.5f * 0.25f) << realtime;
        f.cycleAt(12.0);
        EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.5f) << realtime;
        EXPECT_FLOAT_EQ(f.track->volume(), 0.8f) << "the render thread never writes the track";
    }
}

TEST(KRAutomationAudioUnit, PansMarklessParametersAndSends)
{
    AutomationFixture f(false);
    // The marks run from 0.5 at 0 s to 1.0 at 20 s. The test expects the mixer's pan to be twice
    // the interpolated value minus one: 0.5 gives 0 at 0 s, and 0.75 gives 0.5 at 10 s.
    f.automate(kKRLeftPanParameter, { { 0.0f, 0.5f }, { 20.0f, 1.0f } });
    f.cycleAt(0.0);
    EXPECT_FLOAT_EQ(f.master->panOfTrack(0), 0.0f);
    f.cycleAt(10.0);
    EXPECT_FLOAT_EQ(f.master->panOfTrack(0), 0.5f);
    // Volume automation switched on without marks leaves the input alone.
    f.master->setVolume(0.123f, 0);
    f.track->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);
    f.cycleAt(12.0);
    EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.123f);
}

TEST(KRAutomationAudioUnit, RealtimeValuesReachTheTracksThroughTheMainLoop)
{
    MainRunLoop::main().resetForTesting();
    // With the fake clock, advance alone decides when queued main-loop work falls due.
    MainRunLoop::main().useFakeClock();
    {
        AutomationFixture f(true);
        int posts = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            KRSoundTrackParametersDidChangeNotification, f.track.get(), [&](const Notification&) { ++posts; });
        f.automate(kKRVolumeParameter, { { 0.0f, 0.25f } });
        f.automate(kKRLeftPanParameter, { { 0.0f, 1.0f } }); // a mono track has one pan
        f.cycleAt(1.0);
        EXPECT_FLOAT_EQ(f.track->volume(), 0.8f) << "not before the main loop runs";
        MainRunLoop::main().advance(0.1);
        MainRunLoop::main().drain();
        EXPECT_FLOAT_EQ(f.track->volume(), 0.25f);
        EXPECT_FLOAT_EQ(f.track->leftPan(), 1.0f);
        // Both parameter changes arrive in a single notification.
        EXPECT_EQ(posts, 1);
        // Automation off again: the stored volume is the user's and stays so.
        f.track->setAutomationParameterEnabled(std::string(kKRVolumeParameter), false);
        f.track->setVolume(0.6f);
        f.cycleAt(2.0);
        MainRunLoop::main().advance(0.1);
        // With automation off, the main loop must not replace the user's 0.6 with any earlier
        // automated value.
        EXPECT_FLOAT_EQ(f.track->volume(), 0.6f);
        EXPECT_FLOAT_EQ(f.master->volumeOfTrack(0), 0.6f);
        NotificationCenter::defaultCenter().removeObserver(token);
    }
    // Reset again so later tests start with a clean main loop.
    MainRunLoop::main().resetForTesting();
}
