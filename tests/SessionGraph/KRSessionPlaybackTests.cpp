// A session played through the null device as the transport plays it, against the same
// session rendered offline, and under edits made while it plays.

#include "GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRModel.h"
#include "KRSoundRecordingAudioUnit.h"
#include "RealTimeThread.h"
#include "RecorderTestSupport.h"
#include "SnapshotPublisher.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace GraphTest;

namespace {

constexpr double kRate = 44100;
constexpr uint32_t kCycle = 512;

std::vector<uint8_t> sine(size_t frames, double frequency, float amplitude)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i) / kRate));
    return bytesOf(samples);
}

struct PlaybackSession {
    PlaybackSession()
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 32, ""))
    {
        const auto mono = sessionFormat(32, 1, kRate);
        faded = KRSoundTrack::create(&mono, KRTrackTypeMono);
        faded->setName("faded");
        faded->setOutput("output");
        faded->setLeftPan(-0.3f);
        session->addTrack(faded);
        auto segment = audioSegment(mono, { sine(44100 * 3, 440, 0.7f) }, 0.1);
        segment->setFadeInInterval(0.5);
        segment->setFadeOutInterval(0.7);
        faded->addSegment(segment);
        faded->addAutomationMark({ 0.0f, 0.2f }, std::string(kKRVolumeParameter));
        faded->addAutomationMark({ 2.0f, 1.0f }, std::string(kKRVolumeParameter));
        faded->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);

        const auto stereoFormat = sessionFormat(32, 2, kRate);
        stereo = KRSoundTrack::create(&stereoFormat, KRTrackTypeStereo);
        stereo->setName("stereo");
        stereo->setOutput("output");
        stereo->setVolume(0.5f);
        stereo->setLeftPan(-1.0f), stereo->setRightPan(0.4f);
        session->addTrack(stereo);
        stereo->addSegment(audioSegment(stereoFormat, { sine(44100, 220, 0.5f), sine(44100, 330, 0.5f) }, 0.7, 2.0));
    }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
    std::shared_ptr<KRSoundTrack> faded;
    std::shared_ptr<KRSoundTrack> stereo;
};

} // namespace

TEST(KRSessionPlayback, PlaybackFromTheNullDeviceEqualsTheOfflineRender)
{
    PlaybackSession s;
    const size_t frames = kCycle * 240; // 2.8 s: through both fades and the automation ramp

    auto offline = s.factory.processingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    ASSERT_TRUE(offline->initialize());
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *offline->plan());
    ASSERT_TRUE(offline->start());
    s.factory.setCurrentPosition(0, *offline->plan());
    std::vector<float> left, right;
    for (size_t done = 0; done < frames; done += kCycle) {
        EngineTest::Buffers buffers(2, kCycle);
        uint32_t flags = 0;
        ASSERT_EQ(EngineTest::guardedPull(*offline, &buffers.list, kCycle, &flags), 0);
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        for (uint32_t i = 0; i < kCycle; ++i) {
            left.push_back(silent ? 0.0f : buffers.channel(0)[i]);
            right.push_back(silent ? 0.0f : buffers.channel(1)[i]);
        }
    }
    offline->stop();
    offline->uninitialize();

    auto live = s.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    ASSERT_TRUE(live->initialize());
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *live->plan());
    s.factory.applyModelParametersToGraph(KRGraphDescription::of(*s.session, s.model), *live->plan());
    s.factory.setCurrentPosition(0, *live->plan());
    NullDevicePlayer player(*live, kRate, kCycle, frames);
    ASSERT_EQ(player.grantedBufferFrames(), kCycle);
    ASSERT_TRUE(live->start());
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(player.waitForFrames(frames));
    player.stop();
    live->stop();
    live->uninitialize();

    EXPECT_EQ(player.violations(), 0u) << "allocation or lock on the render thread";
    EXPECT_EQ(player.failures(), 0u);
    size_t heard = 0;
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(player.channel(0)[i], left[i]) << "frame " << i;
        ASSERT_EQ(player.channel(1)[i], right[i]) << "frame " << i;
        heard += left[i] != 0.0f;
    }
    EXPECT_GT(heard, frames / 2) << "the comparison covered sound, not silence";
}

TEST(KRSessionPlayback, EditsAtOneKilohertzWhileTheNullDevicePlays)
{
    PlaybackSession s;
    const auto stereoFormat = sessionFormat(32, 2, kRate);
    const auto mono = sessionFormat(32, 1, kRate);
    auto music = KRSoundTrack::create(&mono, KRTrackTypeMusic);
    music->setName("music");
    music->setOutput("output");
    s.session->addTrack(music);
    auto notes = std::make_shared<KRMusicSegment>();
    notes->setRange({ 0, 60 });
    music->addSegment(notes);
    // Material the main thread adds and removes; made before playing.
    std::vector<std::shared_ptr<KRAudioSegment>> material;
    for (int i = 0; i < 8; ++i)
        material.push_back(
            audioSegment(stereoFormat, { sine(4096, 100 + i, 0.3f), sine(4096, 200, 0.3f) }, 0.05 * i, 0.5));

    auto live = s.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    ASSERT_TRUE(live->initialize());
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *live->plan());
    // Looping over the same two seconds keeps the edits under the play position.
    NullDevicePlayer player(*live, kRate, 256, 0);
    ASSERT_TRUE(live->start());
    ASSERT_TRUE(player.start());

    // A second and a half of edits, and on a machine too loaded to give the device its
    // cycles meanwhile, on until it has played a few hundred of them under the edits.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto deadline = end + std::chrono::seconds(60);
    constexpr uint64_t kCyclesUnderEdits = 300;
    int step = 0;
    while (std::chrono::steady_clock::now() < end
        || (player.cycles() < kCyclesUnderEdits && std::chrono::steady_clock::now() < deadline)) {
        auto& segment = material[size_t(step) % material.size()];
        if (step % 2 == 0)
            s.stereo->addSegment(segment);
        else
            s.stereo->removeSegment(material[size_t(step - 1) % material.size()]);
        VNNoteInfo note;
        note.beat = step % 16, note.tick = (step * 97) % 3840, note.duration = 960, note.note = uint8_t(step % 128);
        note.velocity = 90;
        notes->notes()->insertNote(note, VNDuplicates::Allowed);
        if (notes->notes()->noteCount() > 32)
            notes->notes()->removeNoteAtIndex(0);
        s.faded->setVolume(float(step % 100) / 100.0f);
        s.stereo->setVolume(float((step * 7) % 100) / 100.0f);
        s.faded->segments().front()->setFadeInInterval(0.1 * (step % 5));
        if (step % 50 == 0)
            s.factory.setCurrentPosition(0.0, *live->plan());
        collectRetiredSnapshots();
        ++step;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    player.stop();
    live->stop();
    live->uninitialize();
    EXPECT_GE(player.cycles(), kCyclesUnderEdits) << "the device hardly played while the edits ran";
    EXPECT_EQ(player.violations(), 0u) << "allocation or lock on the render thread";
    EXPECT_EQ(player.failures(), 0u);
    while (collectRetiredSnapshots() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Five minutes of playback and recording on the null device: a track plays while an
// armed track records across its first 300 s roll. Nothing on the render thread
// allocates or waits on a lock, and the take holds every frame of its input.
TEST(KRSessionPlayback, AWholePlaybackWithARollStaysRealTimeSafe)
{
    PlaybackSession s;
    const auto format = sessionFormat(16, 1, kRate);
    registerUnit(s.model, "saw", [format] { return std::make_shared<RecorderTest::SawSource>(format); });
    auto armed = armedTrack(*s.session, format, "saw");

    s.model.setWillRecord(true);
    auto live = s.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    s.model.setWillRecord(false);
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(live.get());
    ASSERT_EQ(plan->soundRecorders.size(), 1u);
    KRSoundRecordingAudioUnit& recorder = *plan->soundRecorders[0];
    ASSERT_TRUE(live->initialize());
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *live->plan());
    s.factory.setRecordingEnabled(true, *live->plan());
    s.factory.setMetronomeEnabled(true, *live->plan());
    ASSERT_TRUE(live->start());
    s.factory.setCurrentPosition(0, *live->plan());
    NullDevicePlayer player(*live, kRate, 1024, 0);
    player.beforeCycle = [&recorder] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (recorder.awaitsNextSegment() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(player.start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (live->currentPosition() < 301.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    player.stop();
    live->stop();
    const auto segments = recorder.recordedAudioSegments();
    live->uninitialize();

    EXPECT_EQ(player.violations(), 0u) << "allocation or lock on the render thread";
    EXPECT_EQ(player.failures(), 0u);
    EXPECT_EQ(recorder.lostCycles(), 0u);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[1]->range().location, segments[0]->range().location + segments[0]->range().duration, 1e-9);
    EXPECT_GT(RecorderTest::sawRunLength(segments, 1), int64_t(300 * kRate)) << "a frame lost or repeated at the roll";
}

namespace {

// Two 16-bit tracks: one panned with a fade-out, one at the centre, both long enough
// for stretches where nothing moves.
struct SixteenBitSession {
    SixteenBitSession()
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 16, ""))
    {
        const auto mono = sessionFormat(16, 1, kRate);
        for (int t = 0; t < 2; ++t) {
            auto track = KRSoundTrack::create(&mono, KRTrackTypeMono);
            track->setName("T" + std::to_string(t));
            track->setOutput("output");
            track->setVolume(t ? 0.7f : 0.45f);
            track->setLeftPan(t ? 0.0f : -0.6f);
            auto segment = audioSegment(mono, { stairs16(size_t(3 * kRate), -30000 + 7000 * t) }, 0.05 * t);
            segment->setFadeOutInterval(t ? 0.0 : 0.4);
            track->addSegment(segment);
            session->addTrack(track);
            tracks.push_back(track);
        }
    }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
};

// Renders the session offline at 128-frame cycles: 1.5 s, a fader move, a seek back to
// 0.5 s and on through the end of the audio. `realTime` marks the rendering thread as
// a device's, so the players read through their read caches and work out every cycle.
std::vector<float> renderSixteenBit(bool realTime)
{
    SixteenBitSession s;
    auto root = s.factory.processingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    EXPECT_TRUE(root->initialize());
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *root->plan());
    s.factory.setCurrentPosition(0, *root->plan());
    EXPECT_TRUE(root->start());
    RealTimeThread::setCurrent(realTime);
    std::vector<float> out;
    auto play = [&](size_t cycles) {
        for (size_t c = 0; c < cycles; ++c) {
            EngineTest::Buffers buffers(2, 128);
            uint32_t flags = 0;
            ASSERT_EQ(EngineTest::guardedPull(*root, &buffers.list, 128, &flags), 0);
            const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
            for (uint32_t i = 0; i < 128; ++i)
                for (uint32_t channel = 0; channel < 2; ++channel)
                    out.push_back(silent ? 0.0f : buffers.channel(channel)[i]);
        }
    };
    play(517);
    s.tracks[1]->setVolume(0.3f);
    play(20);
    s.factory.setCurrentPosition(0.5, *root->plan());
    play(900);
    RealTimeThread::setCurrent(false);
    root->stop();
    root->uninitialize();
    return out;
}

} // namespace

// A cycle that only goes on from the last one (one segment's samples straight on, gains
// that stay) is mixed without working the cycle out, converting 16-bit samples as they
// are added: to the bit what working every cycle out gives, across a fader move, a seek
// back inside such a stretch and a fade-out.
TEST(KRSessionPlayback, SixteenBitTracksMixToTheSameSamplesOnEitherPath)
{
    const std::vector<float> steady = renderSixteenBit(false);
    const std::vector<float> worked = renderSixteenBit(true);
    ASSERT_EQ(steady.size(), worked.size());
    size_t heard = 0;
    for (size_t i = 0; i < steady.size(); ++i) {
        ASSERT_EQ(steady[i], worked[i]) << "frame " << i / 2 << " channel " << i % 2;
        heard += steady[i] != 0.0f;
    }
    EXPECT_GT(heard, steady.size() / 2);

    // And what both give is the gain rule, on the left: frame 3000, before the move, and
    // 2.8 s, 0.2 s into the first track's fade-out, after the move and the seek (which
    // put 0.5 s at cycle 537). The second track starts 2205 frames in.
    const float centre = float(std::cos(M_PI / 4));
    const float panned = std::cos((-0.6f + 1) * float(M_PI / 4));
    const auto stair = [](int64_t frame, int offset) { return float(int16_t(uint16_t(frame + offset))) / 32768.0f; };
    EXPECT_NEAR(
        steady[3000 * 2], stair(3000, -30000) * 0.45f * panned + stair(3000 - 2205, -23000) * 0.7f * centre, 1e-6);
    const int64_t at = int64_t(2.8 * kRate);
    const size_t index = size_t(537 * 128 + (at - int64_t(0.5 * kRate)));
    const float fade = float((3.0 - double(at) / kRate) / 0.4);
    EXPECT_NEAR(
        steady[index * 2], stair(at, -30000) * 0.45f * fade * panned + stair(at - 2205, -23000) * 0.3f * centre, 1e-5);
}
