#include "GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRModel.h"
#include "MainRunLoop.h"
#include "TestSupport.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

constexpr double kRate = 44100;

std::vector<float> floats(const AudioBuffer& buffer, uint64_t frames)
{
    const auto* data = static_cast<const float*>(buffer.data);
    return std::vector<float>(data, data + frames);
}

// A mono track "T" at 0.8 to the output, with a segment of 0.5 from 10 s to 15 s that
// fades in over its first second; with `withBus`, it also sends at 0.5 to a bus at 0.6
// to the output.
struct AutomationFixture {
    explicit AutomationFixture(bool realtime, bool withBus = false)
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 32, ""))
    {
        const auto format = sessionFormat(32, 1, kRate);
        track = KRSoundTrack::create(&format, KRTrackTypeMono);
        track->setName("T");
        track->setOutput("output");
        track->setVolume(0.8f);
        session->addTrack(track);
        segment = audioSegment(format, { constantFloat(44100, 0.5f) }, 10.0, 5.0);
        segment->setFadeInInterval(1.0);
        track->addSegment(segment);
        if (withBus) {
            bus = session->createBusWithTitle("Bus");
            bus->setOutput("output");
            bus->setVolume(0.6f);
            track->setSends({ bus->name() });
            track->setVolumeForSend(0.5f, bus->name());
        }
        root = factory.audioGraphForSession(KRGraphDescription::of(*session, model), realtime);
        master = KRAudioGraphFactory::planOfGraph(root.get())->master;
        EXPECT_TRUE(root->initialize());
        factory.applyParametersOfSession(KRGraphDescription::of(*session, model), *root->plan());
        EXPECT_TRUE(root->start());
    }
    ~AutomationFixture()
    {
        root->stop();
        root->uninitialize();
    }
    // One 512-frame cycle from `position`; answers the left and right samples.
    std::pair<std::vector<float>, std::vector<float>> cycleAt(double position)
    {
        factory.setCurrentPosition(position, *root->plan());
        return cycle();
    }
    std::pair<std::vector<float>, std::vector<float>> cycle(uint64_t frames = 512)
    {
        Buffers buffers(2, frames);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*root, &buffers.list, frames, &flags), 0);
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return { std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f) };
        return { floats(buffers.list.buffers[0], frames), floats(buffers.list.buffers[1], frames) };
    }
    // Marks on the track's parameter, or on `on`'s.
    void automate(std::string_view parameter, std::vector<KRAutomationMark> marks, KRSoundBus* on = nullptr)
    {
        KRSoundBus& owner = on ? *on : *track;
        for (const auto& mark : marks)
            owner.addAutomationMark(mark, std::string(parameter));
        owner.setAutomationParameterEnabled(std::string(parameter), true);
    }
    std::string sendParameter() const { return std::string(kKRSendParameterPrefix) + bus->name(); }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
    std::shared_ptr<KRSoundTrack> track;
    std::shared_ptr<KRAudioSegment> segment;
    std::shared_ptr<KRSoundBus> bus;
    std::shared_ptr<KRAutomationAudioUnit> root;
    KRMasterMixerAudioUnit* master = nullptr;
};

} // namespace

namespace {

// The constant-power gain of a mono input panned to the centre.
const float kCentre = float(std::cos(M_PI / 4));

// Frame i of a cycle from `position` at the fixture's rate.
double timeOf(double position, size_t i) { return (std::floor(position * kRate + 1e-6) + double(i)) / kRate; }

} // namespace

// One gain rule in both modes, frame by frame: (automation value when automated, else the
// stored volume) x the fade of the segment playing that frame.
TEST(KRAutomationAudioUnit, OneGainRuleInBothModesFrameByFrame)
{
    for (bool realtime : { false, true }) {
        SCOPED_TRACE(realtime ? "real time" : "offline");
        AutomationFixture f(realtime);
        auto [left, right] = f.cycleAt(10.5); // inside the 1 s fade-in from 10 s
        for (size_t i : { 0, 1, 255, 511 }) {
            const float fade = float(timeOf(10.5, i) - 10.0);
            EXPECT_NEAR(left[i], 0.5f * 0.8f * fade * kCentre, 1e-6) << i;
            EXPECT_NEAR(right[i], left[i], 1e-7) << i;
        }
        left = f.cycleAt(12.0).first;
        EXPECT_NEAR(left[0], 0.5f * 0.8f * kCentre, 1e-6);
        EXPECT_NEAR(left[511], 0.5f * 0.8f * kCentre, 1e-6);

        // A ramp from 0 at 10 s to 1 at 11 s under the same fade-in: both apply per frame.
        f.automate(kKRVolumeParameter, { { 10.0f, 0.0f }, { 11.0f, 1.0f } });
        left = f.cycleAt(10.25).first;
        for (size_t i : { 0, 300, 511 }) {
            const float t = float(timeOf(10.25, i) - 10.0);
            EXPECT_NEAR(left[i], 0.5f * t * t * kCentre, 1e-6) << i;
        }
        left = f.cycleAt(12.0).first;
        EXPECT_NEAR(left[100], 0.5f * kCentre, 1e-6) << "the stored level plays no part";
        EXPECT_FLOAT_EQ(f.track->volume(), realtime ? 1.0f : 0.8f)
            << "automation writes the track's volume in real time, never offline";
    }
}

TEST(KRAutomationAudioUnit, PansMarklessParametersAndSends)
{
    AutomationFixture f(false);
    // 0.5 at 0 s to 1.0 at 20 s: 0.8 at 12 s, a pan of 0.6.
    f.automate(kKRLeftPanParameter, { { 0.0f, 0.5f }, { 20.0f, 1.0f } });
    auto [left, right] = f.cycleAt(12.0);
    float l, r;
    VNMixerAudioUnit::panGains(0.6f, 1, l, r);
    EXPECT_NEAR(left[0], 0.5f * 0.8f * l, 1e-6);
    EXPECT_NEAR(right[0], 0.5f * 0.8f * r, 1e-6);
    EXPECT_GT(left[0], left[511]) << "the pan moves frame by frame";
    // Volume automation switched on without marks leaves the stored volume playing, and
    // a send-level parameter without its send applies nothing.
    f.track->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);
    f.automate("volumeForSend:bus1-2", { { 0.0f, 0.0f } });
    left = f.cycleAt(12.0).first;
    EXPECT_NEAR(left[0], 0.5f * 0.8f * l, 1e-6);
}

// A send's level and a bus's volume and pans follow their marks frame by frame, as a
// track's do, in both modes; a send carries the fades of the track's segments.
TEST(KRAutomationAudioUnit, AnAutomatedSendAndABusFadeAreHeardFrameByFrame)
{
    // The track's mono signal x reaches the bus at the centre, the bus's two channels
    // the master at its pans: x s g (l(left pan) + l(right pan)) kCentre on the left.
    auto throughBus = [](float x, float send, float volume, float leftPan, float rightPan, bool right) {
        float ll, lr, rl, rr;
        VNMixerAudioUnit::panGains(leftPan, 1, ll, lr);
        VNMixerAudioUnit::panGains(rightPan, 1, rl, rr);
        return x * send * kCentre * volume * (right ? lr + rr : ll + rl);
    };
    const float direct = 0.5f * 0.8f * kCentre;
    for (bool realtime : { false, true }) {
        SCOPED_TRACE(realtime ? "real time" : "offline");
        AutomationFixture f(realtime, true);
        auto [left, right] = f.cycleAt(10.5); // inside the 1 s fade-in from 10 s
        for (size_t i : { 0, 511 }) {
            const float fade = float(timeOf(10.5, i) - 10.0);
            EXPECT_NEAR(left[i], direct * fade + throughBus(0.5f * fade, 0.5f, 0.6f, 0, 0, false), 1e-6) << i;
        }

        // The send from 0 at 12 s to 1 at 13 s: the stored 0.5 plays no part.
        f.automate(f.sendParameter(), { { 12.0f, 0.0f }, { 13.0f, 1.0f } });
        left = f.cycleAt(12.25).first;
        for (size_t i : { 0, 300, 511 }) {
            const float s = float(timeOf(12.25, i) - 12.0);
            EXPECT_NEAR(left[i], direct + throughBus(0.5f, s, 0.6f, 0, 0, false), 1e-6) << i;
        }

        // The bus fades from 1 at 13 s to 0 at 15 s, under the send at 1.
        f.automate(kKRVolumeParameter, { { 13.0f, 1.0f }, { 15.0f, 0.0f } }, f.bus.get());
        left = f.cycleAt(14.0).first;
        for (size_t i : { 0, 300, 511 }) {
            const float volume = 1.0f - float(timeOf(14.0, i) - 13.0) / 2.0f;
            EXPECT_NEAR(left[i], direct + throughBus(0.5f, 1.0f, volume, 0, 0, false), 1e-6) << i;
        }
        EXPECT_NEAR(f.cycleAt(14.99).first[300], direct, 1e-3) << "the bus has faded out";

        // Both bus channels panned by their marks: hard left, and from the centre to the right.
        f.automate(kKRLeftPanParameter, { { 0.0f, 0.0f } }, f.bus.get());
        f.automate(kKRRightPanParameter, { { 13.0f, 0.5f }, { 15.0f, 1.0f } }, f.bus.get());
        std::tie(left, right) = f.cycleAt(14.0);
        for (size_t i : { 0, 511 }) {
            const float t = float(timeOf(14.0, i));
            const float volume = 1.0f - (t - 13.0f) / 2.0f, pan = (t - 13.0f) / 2.0f;
            EXPECT_NEAR(left[i], direct + throughBus(0.5f, 1.0f, volume, -1.0f, pan, false), 1e-6) << i;
            EXPECT_NEAR(right[i], direct + throughBus(0.5f, 1.0f, volume, -1.0f, pan, true), 1e-6) << i;
        }
        EXPECT_FLOAT_EQ(f.bus->volume(), realtime ? 0.5f : 0.6f) << "written by automation in real time only";
        EXPECT_FLOAT_EQ(f.track->volumeForSend(f.bus->name()), realtime ? 1.0f : 0.5f);
    }
}

// A fader moved while playing is heard from the next cycle (moved to across it) and
// stays: no later cycle puts the old value back.
TEST(KRAutomationAudioUnit, AFaderMovedWhilePlayingIsHeardFromTheNextCycleAndStays)
{
    AutomationFixture f(true);
    f.cycleAt(12.0);
    f.track->setVolume(0.2f);
    auto left = f.cycle().first;
    EXPECT_NEAR(left[0], 0.5f * 0.8f * kCentre, 1e-6) << "the move starts with the cycle";
    EXPECT_LT(left[511], left[0]);
    for (int i = 0; i < 50; ++i) {
        left = f.cycle().first;
        ASSERT_NEAR(left[0], 0.5f * 0.2f * kCentre, 1e-6) << "cycle " << i;
        ASSERT_NEAR(left[511], 0.5f * 0.2f * kCentre, 1e-6) << "cycle " << i;
    }
}

// Export equals playback at any cycle length: a session with butted segments meeting
// inside cycles, fades on both sides of the join, a volume ramp and a pan ramp, and a
// send to a bus under ramps of the send level and of the bus's volume and pan, renders
// the same samples at every device buffer size and render chunk.
TEST(KRAutomationAudioUnit, EveryCycleLengthRendersTheSameSamples)
{
    const uint64_t kTotal = uint64_t(2.5 * kRate);
    auto render = [&](bool realtime, uint64_t chunk) {
        AutomationFixture f(realtime, true);
        auto format = sessionFormat(32, 1, kRate);
        auto second = audioSegment(format, { constantFloat(44100, -0.25f) }, 11.0 + 68 / kRate, 1.0);
        second->setFadeInInterval(0.01);
        second->setFadeOutInterval(0.3);
        f.segment->setRange({ 10.0, 1.0 + 68 / kRate });
        f.segment->setFadeOutInterval(0.02);
        f.track->addSegment(second);
        f.automate(kKRVolumeParameter, { { 10.2f, 1.0f }, { 11.5f, 0.1f } });
        f.automate(kKRRightPanParameter, { { 0.0f, 0.0f } }); // a mono track: no effect
        f.automate(kKRLeftPanParameter, { { 10.0f, 0.0f }, { 12.0f, 1.0f } });
        f.automate(f.sendParameter(), { { 10.1f, 1.0f }, { 11.3f, 0.2f } });
        f.automate(kKRVolumeParameter, { { 10.6f, 0.9f }, { 12.3f, 0.0f } }, f.bus.get());
        f.automate(kKRRightPanParameter, { { 10.0f, 1.0f }, { 11.0f, 0.0f } }, f.bus.get());
        f.factory.setCurrentPosition(9.9, *f.root->plan());
        std::vector<float> out;
        while (out.size() < kTotal * 2) {
            auto [left, right] = f.cycle(chunk);
            for (size_t i = 0; i < left.size(); ++i) {
                out.push_back(left[i]);
                out.push_back(right[i]);
            }
        }
        out.resize(kTotal * 2);
        return out;
    };
    const auto reference = render(false, 512);
    EXPECT_NE(reference[size_t(0.5 * kRate) * 2], 0.0f);
    for (bool realtime : { false, true })
        for (uint64_t chunk : { 64, 128, 256, 441, 512, 1024, 2048, 4096 }) {
            const auto out = render(realtime, chunk);
            size_t first = 0;
            while (first < out.size() && out[first] == reference[first])
                ++first;
            EXPECT_EQ(first, out.size()) << (realtime ? "real time" : "offline") << ", cycles of " << chunk
                                         << ": differs from frame " << first / 2;
        }
}

// Automation playing in real time writes the track's and bus's parameter objects; the
// main loop announces them.
TEST(KRAutomationAudioUnit, RealtimeValuesReachTheTracksAndAreAnnouncedThroughTheMainLoop)
{
    MainRunLoop::main().resetForTesting();
    MainRunLoop::main().useFakeClock();
    {
        AutomationFixture f(true);
        int posts = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            KRSoundTrackParametersDidChangeNotification, f.track.get(), [&](const Notification&) { ++posts; });
        f.automate(kKRVolumeParameter, { { 0.0f, 0.25f } });
        f.automate(kKRLeftPanParameter, { { 0.0f, 1.0f } }); // a mono track has one pan
        f.cycleAt(1.0);
        EXPECT_FLOAT_EQ(f.track->volume(), 0.25f);
        EXPECT_FLOAT_EQ(f.track->leftPan(), 1.0f);
        EXPECT_EQ(posts, 0) << "not before the main loop runs";
        MainRunLoop::main().advance(0.1);
        MainRunLoop::main().drain();
        EXPECT_EQ(posts, 1);
        // A fader moved while automation holds still keeps its place until automation
        // moves on.
        f.track->setLeftPan(0.0f);
        f.cycle();
        EXPECT_FLOAT_EQ(f.track->leftPan(), 0.0f);
        f.track->setLeftPan(1.0f);
        // Automation off again: the stored volume is the user's and stays so.
        f.track->setAutomationParameterEnabled(std::string(kKRVolumeParameter), false);
        f.track->setVolume(0.6f);
        f.cycleAt(12.0);
        MainRunLoop::main().advance(0.1);
        EXPECT_FLOAT_EQ(f.track->volume(), 0.6f);
        EXPECT_NEAR(f.cycle().second[0], 0.5f * 0.6f, 1e-6) << "panned hard right";
        NotificationCenter::defaultCenter().removeObserver(token);
    }
    {
        // A bus's automated volume and a send's level reach the bus and the track.
        AutomationFixture f(true, true);
        int busPosts = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            KRSoundTrackParametersDidChangeNotification, f.bus.get(), [&](const Notification&) { ++busPosts; });
        f.automate(kKRVolumeParameter, { { 0.0f, 0.25f } }, f.bus.get());
        f.automate(f.sendParameter(), { { 0.0f, 0.75f } });
        f.cycleAt(12.0);
        MainRunLoop::main().advance(0.1);
        MainRunLoop::main().drain();
        EXPECT_FLOAT_EQ(f.bus->volume(), 0.25f);
        EXPECT_FLOAT_EQ(f.track->volumeForSend(f.bus->name()), 0.75f);
        EXPECT_EQ(busPosts, 1);
        NotificationCenter::defaultCenter().removeObserver(token);
    }
    MainRunLoop::main().resetForTesting();
}
