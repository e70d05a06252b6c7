/*
 * Tests for KRAudioGraphFactory. Each test builds a session of tracks and buses in a
 * SessionFixture and asks the factory for a playback-and-recording, processing or live-monitoring
 * graph. It then checks the graph's KRGraphPlan (master, bus mixers, gains, track units,
 * recorders) and renders it with guardedPull. The rendering tests keep one order: build,
 * initialize, applyParametersOfSession, optionally setRecordingEnabled, start, setCurrentPosition,
 * pull, stop, uninitialize. The model's will-record flag is shared state that decides at build
 * time whether armed tracks record, so tests turn it on only around the build and switch it off
 * again.
 */
#include "GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRAutomationAudioUnit.h"
#include "KRBusDemuxAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMetronomeAudioUnit.h"
#include "KRModel.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRMusicTrackAudioUnit.h"
#include "KRRunningGraph.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRTakeJournal.h"
#include "RecorderTestSupport.h"
#include "TestSupport.h"
#include "VNConverterAudioUnit.h"

#include "KRTrackGain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace GraphTest;
using EngineTest::Buffers;
using EngineTest::guardedPull;

namespace {

// Session rate, also used to turn seconds into frames: 0.25 s is 11025 frames.
constexpr double kRate = 44100;

// A pass-through effect for insert chains.
class PassThrough : public VNAudioUnit {
public:
    // Forwards the pull to its provider when it has one; with no provider it returns 0 without
    // writing the buffers.
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* ts, uint32_t* flags) noexcept override
    {
        return m_provider ? pull(*m_provider, io, frames, ts, flags) : 0;
    }
};

// One session with its model and factory. The tests add tracks and buses here before any graph is
// built, because a graph reflects the session as it was when the graph was built.
struct SessionFixture {
    SessionFixture()
        : model(TestSupport::home() / "no-such.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 32, ""))
    {
    }
    // Mono type for one channel and stereo for any other count. The output is either "output" (the
    // master) or a bus's name, and it is set before the track joins the session.
    std::shared_ptr<KRSoundTrack> addTrack(const std::string& name, uint32_t channels, const std::string& output)
    {
        const auto format = sessionFormat(32, channels, kRate);
        auto track = KRSoundTrack::create(&format, channels == 1 ? KRTrackTypeMono : KRTrackTypeStereo);
        track->setName(name);
        track->setOutput(output);
        session->addTrack(track);
        return track;
    }
    // Every bus gets the title "Bus", so tests always route by the name() the session returned,
    // never by the title.
    std::shared_ptr<KRSoundBus> addBus(const std::string& output)
    {
        auto bus = session->createBusWithTitle("Bus");
        bus->setOutput(output);
        return bus;
    }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
};

// What feeds input i of a mixer: the first bus-relationship unit up its provider links.
std::pair<KRSoundBus*, unsigned> feed(KRBusMixerAudioUnit& mixer, size_t input)
{
    // Walks down the provider links from the mixer's input until it finds a demux unit and answers
    // that unit's bus and channel; a chain with none answers {nullptr, 0}. A stereo track T1 into
    // the master gives (T1, 0) and (T1, 1) on two inputs.
    for (VNAudioUnit* unit = mixer.providers()[input].get(); unit; unit = unit->provider().get())
        if (auto* relation = dynamic_cast<KRBusDemuxAudioUnit*>(unit))
            return { relation->bus(), relation->channel() };
    return { nullptr, 0 };
}

// Searches the plan's mixer table by bus name rather than walking from the root; it answers
// nullptr for a bus the factory did not build.
KRBusMixerAudioUnit* mixerOf(VNAudioUnit* root, const KRSoundBus& bus)
{
    // From the graph's table: a mixer in a routing loop is not reached from the root.
    for (auto* mixer : KRAudioGraphFactory::planOfGraph(root)->mixers)
        if (mixer->bus() && mixer->bus()->name() == bus.name())
            return mixer;
    return nullptr;
}

} // namespace

// Traces one routing by hand: bus B1 to the master, stereo T1 to the master and sent to B1, mono
// T2 into B1.
TEST(KRAudioGraphFactory, WorkedRoutingExampleGivesExactInputsVolumesAndPans)
{
    SessionFixture f;
    auto b1 = f.addBus("output");
    b1->setVolume(0.9f), b1->setLeftPan(-0.2f), b1->setRightPan(0.3f);
    auto t1 = f.addTrack("T1", 2, "output");
    t1->setSends({ b1->name() });
    t1->setVolumeForSend(0.6f, b1->name());
    t1->setVolume(0.7f), t1->setLeftPan(-0.5f), t1->setRightPan(0.5f);
    auto t2 = f.addTrack("T2", 1, b1->name());
    t2->setVolume(0.4f), t2->setLeftPan(0.25f);

    // The playback graph's root provides the master mixer directly, and the root must be
    // real-time.
    auto root = f.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    ASSERT_TRUE(root->realtime());
    auto* master = dynamic_cast<KRMasterMixerAudioUnit*>(root->provider().get());
    ASSERT_TRUE(master);
    KRBusMixerAudioUnit* busMixer = mixerOf(root.get(), *b1);
    ASSERT_TRUE(busMixer);

    using Feed = std::pair<KRSoundBus*, unsigned>;
    // The master takes B1's two channels first, then T1's two, and the metronome last; T2 reaches
    // the master only through B1.
    ASSERT_EQ(master->providers().size(), 5u);
    EXPECT_EQ(feed(*master, 0), Feed(b1.get(), 0));
    EXPECT_EQ(feed(*master, 1), Feed(b1.get(), 1));
    EXPECT_EQ(feed(*master, 2), Feed(t1.get(), 0));
    EXPECT_EQ(feed(*master, 3), Feed(t1.get(), 1));
    EXPECT_TRUE(dynamic_cast<KRMetronomeAudioUnit*>(master->providers()[4].get()));
    // B1's mixer takes T1's send as two inputs, then T2's single channel.
    ASSERT_EQ(busMixer->providers().size(), 3u);
    EXPECT_EQ(feed(*busMixer, 0), Feed(t1.get(), 0));
    EXPECT_EQ(feed(*busMixer, 1), Feed(t1.get(), 1));
    EXPECT_EQ(feed(*busMixer, 2), Feed(t2.get(), 0));

    // The left channel of each source takes its left pan and the right channel its right pan, both
    // at the source's volume: B1 gives 0.9/-0.2 and 0.9/0.3, and T1 gives 0.7/-0.5 and 0.7/0.5.
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
    const std::vector<std::pair<float, float>> masterExpected
        = { { 0.9f, -0.2f }, { 0.9f, 0.3f }, { 0.7f, -0.5f }, { 0.7f, 0.5f } };
    for (size_t i = 0; i < masterExpected.size(); ++i) {
        EXPECT_FLOAT_EQ(master->volumeOfTrack(i), masterExpected[i].first) << i;
        EXPECT_FLOAT_EQ(master->panOfTrack(i), masterExpected[i].second) << i;
    }
    // Input 4 is the metronome; applying the session again must not overwrite the 0.33 set on it.
    master->setVolume(0.33f, 4);
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
    EXPECT_FLOAT_EQ(master->volumeOfTrack(4), 0.33f) << "the metronome's input is left alone";
    // A send plays at its send level (0.6) and at the centre; mono T2 uses only its left pan,
    // 0.25.
    const std::vector<std::pair<float, float>> busExpected = { { 0.6f, 0.0f }, { 0.6f, 0.0f }, { 0.4f, 0.25f } };
    for (size_t i = 0; i < busExpected.size(); ++i) {
        EXPECT_FLOAT_EQ(busMixer->volumeOfTrack(i), busExpected[i].first) << i;
        EXPECT_FLOAT_EQ(busMixer->panOfTrack(i), busExpected[i].second) << i;
    }

    // Every route plays from a gain, frame by frame: a send from the send's, a bus's
    // output from the bus's, a track's from the track's (also when its output is a bus).
    // Each gain reads the parameter objects of its track or bus: a level set there is
    // the gain's, and a send's level reaches only the send.
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(root.get());
    // A send's gain is looked up by its track and the bus name; its volume is the track's own send
    // parameter object, so a change to the send level shows without any apply.
    const KRTrackGain* send = plan->gainOf(t1.get(), b1->name());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(&send->volumeParameter(), t1->sendParameter(b1->name()).get());
    EXPECT_EQ(send->panParameter(0), nullptr) << "a send stays at the centre";
    // Setting the send to 0 reaches the send gain and B1's mixer input 0, while T1's own gain
    // keeps its 0.7.
    t1->setVolumeForSend(0.0f, b1->name());
    EXPECT_EQ(send->volume(), 0.0f);
    EXPECT_EQ(busMixer->volumeOfTrack(0), 0.0f);
    EXPECT_FLOAT_EQ(plan->gainOf(t1.get())->volume(), 0.7f);
    ASSERT_NE(plan->gainOf(b1.get()), nullptr);
    // The bus's gain follows the bus's volume at once, and T2's gain follows T2's left pan.
    b1->setVolume(0.5f);
    EXPECT_FLOAT_EQ(plan->gainOf(b1.get())->volume(), 0.5f);
    const KRTrackGain* gain = plan->gainOf(t2.get());
    ASSERT_NE(gain, nullptr);
    t2->setLeftPan(-0.75f);
    EXPECT_FLOAT_EQ(gain->pan(0), -0.75f);
    EXPECT_EQ(send->volume(), 0.0f) << "the send is left alone";

    // The walks see every unit once.
    EXPECT_EQ(KRAudioGraphFactory::allTrackAudioUnitsFromGraph(root.get()).size(), 2u);
    // The walks count T1 and T2 once each although T1 is reached twice, and count two mixers, the
    // master's and B1's.
    EXPECT_EQ(KRAudioGraphFactory::allBusMixersFromGraph(root.get()).size(), 2u);
}

// Checks how the bus solo and mute flags map onto the mixer inputs' mute flags.
TEST(KRAudioGraphFactory, SoloAndMuteTable)
{
    SessionFixture f;
    auto b1 = f.addBus("output");
    auto t1 = f.addTrack("T1", 1, "output");
    auto t2 = f.addTrack("T2", 1, b1->name());
    // The processing graph has no metronome, so the master has only three inputs.
    auto root = f.factory.processingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    auto* master = KRAudioGraphFactory::planOfGraph(root.get())->master;
    KRBusMixerAudioUnit* busMixer = mixerOf(root.get(), *b1);
    // master: 0 B1 left, 1 B1 right, 2 T1; B1: 0 T2.
    struct Case {
        const char* name;
        bool t1Solo, t1Mute, t2Solo, t2Mute, b1Solo, b1Mute;
        bool b1Muted, t1Muted, t2Muted;
    };
    // Each row sets the six flags and expects the three input mutes. A soloed track mutes the
    // other track inputs but no bus input, a soloed bus mutes every track input including the one
    // feeding it, and a muted bus mutes only its own master inputs.
    const Case cases[] = {
        { "nothing", false, false, false, false, false, false, false, false, false },
        { "track solo", true, false, false, false, false, false, false, false, true },
        { "bus solo mutes every track input, no bus input", false, false, false, false, true, false, false, true,
            true },
        { "muted and soloed counts as soloed", true, true, false, false, false, false, false, false, true },
        { "muted track", false, false, false, true, false, false, false, false, true },
        { "muted bus", false, false, false, false, false, true, true, false, false },
    };
    // All rows share one graph; every flag is set on each row, so no row inherits the previous
    // one's state.
    for (const Case& c : cases) {
        t1->setSolo(c.t1Solo), t1->setMuted(c.t1Mute);
        t2->setSolo(c.t2Solo), t2->setMuted(c.t2Mute);
        b1->setSolo(c.b1Solo), b1->setMuted(c.b1Mute);
        // Only the solo and mute state is applied here, not volumes or pans.
        f.factory.applyBusSoloMuteOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
        EXPECT_EQ(master->isTrackMuted(0), c.b1Muted) << c.name;
        EXPECT_EQ(master->isTrackMuted(1), c.b1Muted) << c.name;
        EXPECT_EQ(master->isTrackMuted(2), c.t1Muted) << c.name;
        EXPECT_EQ(busMixer->isTrackMuted(0), c.t2Muted) << c.name;
    }
}

// Builds a session that asks for routes the graph cannot make. It expects those routes to be
// dropped while everything else still builds and renders.
TEST(KRAudioGraphFactory, WhatTheSessionAsksAndTheGraphCannotDoIsLeftOut)
{
    SessionFixture f;
    // A loop B1 -> B2 -> B1 (the output of B1, a send of B2), fed by a track; a bus
    // nobody feeds; an armed track whose input is not registered; one effect inserted
    // on two tracks.
    auto b1 = f.addBus("");
    auto b2 = f.addBus("output");
    b1->setOutput(b2->name());
    b2->setSends({ b1->name() });
    auto lonely = f.addBus("output");
    // Registers a factory for "fx" in the model, so inserts named "fx" can be built.
    registerUnit(f.model, "fx", [] { return std::make_shared<PassThrough>(); });
    auto t1 = f.addTrack("T1", 1, b1->name());
    t1->setInserts({ "fx" });
    // 4096 frames of 0.5 from time 0, so there is audio to render.
    t1->addSegment(audioSegment(*t1->format(), { constantFloat(4096, 0.5f) }, 0));
    auto t2 = f.addTrack("T2", 1, "output");
    t2->setInserts({ "fx" });
    // An armed track whose input is not registered, built while the model will record.
    t2->setInput("nowhere");
    t2->setRecordable(true);
    f.model.setWillRecord(true);

    auto root = f.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(root.get());
    EXPECT_EQ(mixerOf(root.get(), *lonely), nullptr) << "nothing feeds it: not built";
    KRBusMixerAudioUnit* m1 = mixerOf(root.get(), *b1);
    KRBusMixerAudioUnit* m2 = mixerOf(root.get(), *b2);
    ASSERT_TRUE(m1 && m2);
    // B1 -> B2 came first; the send B2 -> B1 would close the loop and is left out.
    ASSERT_EQ(m2->providers().size(), 2u);
    EXPECT_EQ(feed(*m2, 0).first, b1.get());
    ASSERT_EQ(m1->providers().size(), 1u);
    EXPECT_EQ(feed(*m1, 0).first, t1.get());
    // The armed track plays; the effect served the first track only.
    EXPECT_EQ(plan->audioTracks.size(), 2u);
    auto* master = plan->master;
    // B2's two channels, then T2, then the metronome; the bus nothing feeds adds no inputs.
    ASSERT_EQ(master->providers().size(), 4u); // the metronome last
    ASSERT_EQ(feed(*master, 2).first, t2.get());
    // Two provider hops down from T2's master input land on the track unit itself, so no insert
    // unit sits between them.
    VNAudioUnit* t2Chain = master->providers()[2]->provider()->provider().get();
    EXPECT_TRUE(dynamic_cast<KRAudioTrackAudioUnit*>(t2Chain)) << "the second use of fx is left out";

    // The graph renders.
    ASSERT_TRUE(root->initialize());
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
    ASSERT_TRUE(root->start());
    for (int i = 0; i < 4; ++i) {
        Buffers buffers(2, 512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
    }
    root->stop();
    root->uninitialize();
    // The model outlives the graph, so its will-record flag is switched off again.
    f.model.setWillRecord(false);
}

// With no tracks, monitoring has no inputs, playback has only the metronome, and processing is
// offline with an empty master.
TEST(KRAudioGraphFactory, EmptySession)
{
    SessionFixture f;
    auto monitoring = f.factory.liveMonitoringGraphForSession(KRGraphDescription::of(*f.session, f.model));
    EXPECT_TRUE(monitoring->providers().empty());
    auto playback = f.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    auto* playbackMaster = KRAudioGraphFactory::planOfGraph(playback.get())->master;
    ASSERT_EQ(playbackMaster->providers().size(), 1u);
    EXPECT_TRUE(dynamic_cast<KRMetronomeAudioUnit*>(playbackMaster->providers()[0].get()));
    auto offline = f.factory.processingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    EXPECT_FALSE(offline->realtime());
    auto* master = dynamic_cast<KRMasterMixerAudioUnit*>(offline->provider().get());
    ASSERT_TRUE(master);
    EXPECT_TRUE(master->providers().empty());
}

TEST(KRAudioGraphFactory, OfflineRenderOfConstantSegmentsGivesExactSamples)
{
    SessionFixture f;
    auto mono = f.addTrack("M", 1, "output");
    mono->setVolume(0.5f);
    mono->setLeftPan(-1.0f);
    mono->addSegment(audioSegment(*mono->format(), { constantFloat(44100, 0.5f) }, 0));
    auto stereo = f.addTrack("S", 2, "output");
    stereo->setLeftPan(-1.0f), stereo->setRightPan(1.0f);
    stereo->addSegment(
        audioSegment(*stereo->format(), { constantFloat(44100, 0.25f), constantFloat(44100, -0.25f) }, 0.5));

    // As the offline renderer drives it: a converter behind the graph is the root pulled.
    auto graph = f.factory.processingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    // A converter set to the graph's output format is the unit that gets pulled, as in the offline
    // renderer.
    auto root = std::make_shared<VNConverterAudioUnit>();
    root->setOutputStreamFormat(graph->outputStreamFormat());
    ASSERT_TRUE(root->attach(graph));
    ASSERT_TRUE(root->initialize());
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *graph->plan());
    ASSERT_TRUE(root->start());
    // The position is set after start, and pulling begins from 0.25 s.
    f.factory.setCurrentPosition(0.25, *graph->plan());
    // From 0.25 s: the mono segment alone until 0.5 s, both until 1.0 s, the stereo one to 1.5 s.
    std::vector<float> left, right;
    // 100 cycles of 512 frames is 51200 frames, about 1.16 s, which spans 0.25 s to about 1.41 s.
    for (int i = 0; i < 100; ++i) {
        Buffers buffers(2, 512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
        for (int j = 0; j < 512; ++j) {
            // When the silence flag is set the buffer contents are not read, and zeros are
            // recorded instead.
            const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
            left.push_back(silent ? 0.0f : buffers.channel(0)[j]);
            right.push_back(silent ? 0.0f : buffers.channel(1)[j]);
        }
    }
    // at(0.75) is (0.75 - 0.25) × 44100 = 22050.
    auto at = [&](double seconds) { return size_t((seconds - 0.25) * kRate); };
    for (size_t i = 0; i < left.size(); ++i) {
        const double t = 0.25 + double(i) / kRate;
        const float expectedLeft = (t < 1.0 ? 0.25f : 0.0f) + (t >= 0.5 && t < 1.5 ? 0.25f : 0.0f);
        const float expectedRight = t >= 0.5 && t < 1.5 ? -0.25f : 0.0f;
        ASSERT_EQ(left[i], expectedLeft) << "frame " << i;
        ASSERT_EQ(right[i], expectedRight) << "frame " << i;
    }
    // At 0.75 s both segments play on the left: 0.25 + 0.25.
    EXPECT_EQ(left[at(0.75)], 0.5f);
    // The graph's position has moved on by exactly the 51200 frames pulled.
    EXPECT_NEAR(graph->currentPosition(), 0.25 + 51200 / kRate, 1e-9);
    root->stop();
    root->uninitialize();
}

// Checks that armed tracks become recorders only when the model will record, and that recording
// follows the graph's position across seeks.
TEST(KRAudioGraphFactory, ArmedTracksRecordOnTheGraphsClock)
{
    SessionFixture f;
    const auto format = sessionFormat(16, 1, kRate);
    registerUnit(f.model, "saw", [format] { return std::make_shared<RecorderTest::SawSource>(format); });
    // A mono track armed on the "saw" source, plus a music track armed on an instrument name that
    // is not registered.
    auto armed = armedTrack(*f.session, format, "saw");
    const auto musicFormat = sessionFormat(16, 2, kRate);
    auto music = KRSoundTrack::create(&musicFormat, KRTrackTypeMusic);
    music->setOutput("output");
    music->setInput("no instrument");
    music->setRecordable(true);
    f.session->addTrack(music);

    // Armed, but the model neither records nor is about to: the track plays.
    auto idle = f.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    EXPECT_TRUE(KRAudioGraphFactory::planOfGraph(idle.get())->soundRecorders.empty());
    EXPECT_EQ(KRAudioGraphFactory::planOfGraph(idle.get())->audioTracks.size(), 1u);
    idle.reset();

    f.model.setWillRecord(true);
    // The flag matters only during the build, so it is cleared again right after.
    auto root = f.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*f.session, f.model));
    f.model.setWillRecord(false);
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(root.get());
    // The armed audio track turns into a sound recorder and leaves the audio track list; the music
    // track gets a music recorder.
    ASSERT_EQ(plan->soundRecorders.size(), 1u);
    ASSERT_EQ(plan->musicRecorders.size(), 1u);
    EXPECT_TRUE(plan->audioTracks.empty());
    EXPECT_EQ(plan->musicRecorders[0]->provider().get(), static_cast<VNAudioUnit*>(plan->musicTracks[0]))
        << "without its instrument the recorder pulls the music track unit";
    KRSoundRecordingAudioUnit* recorder = plan->soundRecorders[0];

    ASSERT_TRUE(root->initialize());
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
    // Recording is enabled before start, and the seek to 1.0 s comes before the first pull.
    f.factory.setRecordingEnabled(true, *root->plan());
    ASSERT_TRUE(root->start()); // from the model's position, 0
    f.factory.setCurrentPosition(1.0, *root->plan());
    auto play = [&](int cycles) {
        bool heard = false;
        for (int i = 0; i < cycles; ++i) {
            Buffers buffers(2, 512);
            uint32_t flags = 0;
            EXPECT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
            heard = heard || (!(flags & kAudioUnitRenderAction_OutputIsSilence) && buffers.channel(0)[100] != 0.0f);
        }
        return heard;
    };
    // Sample 100 of the left channel is checked in each cycle; any nonzero value there counts as
    // heard.
    EXPECT_TRUE(play(100)) << "the armed track is heard while it records";
    // A seek reaches the recorder at the start of the cycle that moves every unit.
    f.factory.setCurrentPosition(5.0, *root->plan());
    play(50);
    root->stop();
    const auto segments = recorder->recordedAudioSegments();
    root->uninitialize();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0]->range().location, 1.0);
    EXPECT_DOUBLE_EQ(segments[1]->range().location, 5.0);
    // 100 cycles × 512 frames × 2 gives 102400 for the first segment.
    EXPECT_EQ(segments[0]->dataSize(), 100u * 512 * 2);
    // The saw runs unbroken across both segments for all 150 cycles, 76800 frames.
    EXPECT_EQ(RecorderTest::sawRunLength(segments, 1), 150 * 512) << "no frame lost or repeated";
}

// Each recording graph journals its takes where the place it was handed says, and one
// handed none records into the private temporary folder: sessions that record one after
// the other in one process, each folder gone after its take, each keep every frame.
TEST(KRAudioGraphFactory, EachRecordingGraphJournalsItsTakesInItsOwnSessionsFolder)
{
    namespace fs = std::filesystem;
    const auto format = sessionFormat(16, 1, kRate);
    // A round either names a folder under the test home with a latency allowance, or names none.
    struct Round {
        const char* folder; // none: the graph is handed no place
        double allowance;
    } rounds[] = { { "First.vtpr", 0.01 }, { "Second.vtpr", 0.02 }, { nullptr, 0.0 } };
    // A fresh fixture each round, so the rounds share only the process.
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.folder ? round.folder : "no place");
        SessionFixture f;
        registerUnit(f.model, "saw", [format] { return std::make_shared<RecorderTest::SawSource>(format); });
        armedTrack(*f.session, format, "saw");
        const fs::path folder = round.folder ? TestSupport::home() / round.folder : fs::path();
        std::shared_ptr<KRTakePlace> place;
        if (round.folder) {
            // The folder exists before KRTakePlace::inSession is asked for it.
            fs::create_directories(folder);
            place = KRTakePlace::inSession(folder);
            ASSERT_TRUE(place);
            place->setLatencyAllowance(round.allowance);
        }
        // The description captures will-record; the place is set on the description after of() and
        // is handed to the build through it.
        f.model.setWillRecord(true);
        KRGraphDescription description = KRGraphDescription::of(*f.session, f.model);
        f.model.setWillRecord(false);
        description.takePlace = place;
        auto root = f.factory.playbackAndRecordingGraphForSession(description);
        const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(root.get());
        ASSERT_EQ(plan->soundRecorders.size(), 1u);
        KRSoundRecordingAudioUnit* recorder = plan->soundRecorders[0];
        ASSERT_TRUE(root->initialize());
        f.factory.applyParametersOfSession(description, *root->plan());
        f.factory.setRecordingEnabled(true, *root->plan());
        ASSERT_TRUE(root->start());
        for (int i = 0; i < 20; ++i) {
            Buffers buffers(2, 512);
            uint32_t flags = 0;
            ASSERT_EQ(guardedPull(*root, &buffers.list, 512, &flags), 0);
        }
        root->stop();
        auto segments = recorder->recordedAudioSegments();
        root->uninitialize();
        // 20 cycles of 512 frames form a single take with none lost.
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(RecorderTest::sawRunLength(segments, 1), 20 * 512) << "no frame lost";
        const std::string channelFile = segments[0]->channelMapFiles()[0]->URL().string();
        if (round.folder) {
            // With a place, the take's first channel file lies in the session's journal folder.
            EXPECT_EQ(fs::path(channelFile).parent_path(), KRTakeJournal::folderOfSession(folder));
            // "<chunk>.0.wav" beside "<chunk>.take"
            ASSERT_TRUE(channelFile.ends_with(".0.wav"));
            // Strips the six characters of ".0.wav" and adds the journal extension to reach the
            // take's journal beside it.
            std::ifstream in(
                channelFile.substr(0, channelFile.size() - 6) + KRTakeJournal::kJournalExtension, std::ios::binary);
            KRTakeJournalRecord record;
            // Reads one raw KRTakeJournalRecord from the start of the journal.
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(&record), sizeof record));
            EXPECT_EQ(record.begun, 1u);
            EXPECT_DOUBLE_EQ(record.latencyAllowance, round.allowance) << "this session's allowance";
        } else {
            // With no place, the file lies outside any folder carrying the journal folder name.
            EXPECT_NE(fs::path(channelFile).parent_path().filename(), KRTakeJournal::kFolderName)
                << "no session's folder of takes in progress";
        }
        // The session's folder goes, as a test's does when it ends.
        segments.clear();
        place.reset();
        if (round.folder)
            fs::remove_all(folder);
    }
}

// Checks which tracks the live-monitoring graph includes and what it outputs.
TEST(KRAudioGraphFactory, LiveMonitoringHearsArmedInputsAndInstruments)
{
    SessionFixture f;
    // A mono DC source at 0.5, a stereo DC instrument at 0.25 and 0.125, and a pass-through
    // effect.
    auto mics = registerUnit(f.model, "mic", [] {
        auto mic = std::make_shared<EngineTest::SignalSource>(1, kRate, EngineTest::SignalSource::Signal::DC);
        mic->levels[0] = 0.5f;
        return mic;
    });
    registerUnit(f.model, "inst", [] {
        auto instrument = std::make_shared<EngineTest::SignalSource>(2, kRate, EngineTest::SignalSource::Signal::DC);
        instrument->levels = { 0.25f, 0.125f };
        return instrument;
    });
    registerUnit(f.model, "fx", [] { return std::make_shared<PassThrough>(); });

    auto armed = f.addTrack("armed", 1, "output");
    armed->setInput("mic");
    armed->setRecordable(true);
    armed->setInserts({ "fx" });
    armed->setLeftPan(-1.0f);
    auto idle = f.addTrack("idle", 1, "output");
    // Not armed, so it is left out; "plain" has no input and is left out too.
    idle->setInput("mic"); // not armed: not monitored
    auto plain = f.addTrack("plain", 1, "output"); // no input
    const auto stereo = sessionFormat(32, 2, kRate);
    auto music = KRSoundTrack::create(&stereo, KRTrackTypeMusic);
    music->setOutput("output");
    music->setInput("inst");
    music->setLeftPan(1.0f), music->setRightPan(1.0f);
    f.session->addTrack(music);

    // The monitoring graph's root is the master itself.
    auto master = f.factory.liveMonitoringGraphForSession(KRGraphDescription::of(*f.session, f.model));
    using Feed = std::pair<KRSoundBus*, unsigned>;
    // Only the armed track's one channel and the music track's two channels are inputs.
    ASSERT_EQ(master->providers().size(), 3u);
    EXPECT_EQ(feed(*master, 0), Feed(armed.get(), 0));
    EXPECT_EQ(feed(*master, 1), Feed(music.get(), 0));
    EXPECT_EQ(feed(*master, 2), Feed(music.get(), 1));
    // latest() is the most recent mic unit made; it was given the mono track's format.
    EXPECT_EQ(mics->latest()->outputStreamFormat()->channelsPerFrame, 1u) << "the input gets the track's format";

    ASSERT_TRUE(master->initialize());
    f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *master->plan());
    ASSERT_TRUE(master->start());
    Buffers buffers(2, 256);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*master, &buffers.list, 256, &flags), 0);
    // Left: the microphone through the insert, hard left; right: both instrument
    // channels panned hard right.
    EXPECT_FLOAT_EQ(buffers.channel(0)[10], 0.5f);
    // Both instrument channels panned hard right: 0.25 + 0.125 = 0.375.
    EXPECT_FLOAT_EQ(buffers.channel(1)[10], 0.375f);
    master->stop();
    master->uninitialize();
}

// Two graphs of one session, both alive: each makes and holds its own unit of every
// registry entry, knows it by the entry's name, and taking one apart leaves the other's
// chain whole.
TEST(KRAudioGraphFactory, EveryGraphMakesItsOwnUnitsOfTheRegistry)
{
    SessionFixture f;
    auto instruments = registerUnit(f.model, "inst", [] { return std::make_shared<PassThrough>(); });
    auto effects = registerUnit(f.model, "fx", [] { return std::make_shared<PassThrough>(); });
    const auto stereo = sessionFormat(32, 2, kRate);
    auto music = KRSoundTrack::create(&stereo, KRTrackTypeMusic);
    music->setOutput("output");
    music->setInput("inst");
    music->setInserts({ "fx" });
    f.session->addTrack(music);

    // Looks a unit up by its registry entry's name within one graph.
    auto instrumentOf = [](const std::shared_ptr<KRRunningGraph>& graph) {
        return dynamic_cast<PassThrough*>(graph->unitNamed("inst").get());
    };
    // Two offline graphs of the same session, both alive at once.
    auto first = KRRunningGraph::build(KRGraphDescription::of(*f.session, f.model), KRRunningGraph::Kind::Offline);
    auto second = KRRunningGraph::build(KRGraphDescription::of(*f.session, f.model), KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(first && second);
    PassThrough* one = instrumentOf(first);
    PassThrough* two = instrumentOf(second);
    ASSERT_TRUE(one && two);
    // Each graph made its own instrument and effect; an unknown name answers an empty pointer.
    EXPECT_NE(one, two);
    EXPECT_NE(first->unitNamed("fx"), second->unitNamed("fx"));
    EXPECT_FALSE(first->unitNamed("no such entry"));
    const KRGraphPlan* secondPlan = KRAudioGraphFactory::planOfGraph(second->output().get());
    // In the second graph the instrument pulls the music track unit, and the effect pulls the
    // instrument.
    EXPECT_EQ(two->provider().get(), static_cast<VNAudioUnit*>(secondPlan->musicTracks[0]));
    EXPECT_EQ(second->unitNamed("fx")->provider().get(), static_cast<VNAudioUnit*>(two));

    // Destroying the first graph leaves the second's links unchanged, and each factory ran exactly
    // twice.
    first.reset();
    EXPECT_EQ(two->provider().get(), static_cast<VNAudioUnit*>(secondPlan->musicTracks[0]))
        << "the other graph's chain is whole";
    EXPECT_EQ(instruments->made(), 2u) << "one per graph";
    EXPECT_EQ(effects->made(), 2u);
}

// A bus fed by a send, muted and unmuted while playing: once it is heard again the mix is
// the one of a graph whose bus was never muted, sample for sample. Before, the send's
// demux connection resumed cycles late and the two paths of the track combed.
TEST(KRAudioGraphFactory, ABusMutedAndUnmutedWhilePlayingStaysInStep)
{
    // Renders 20 cycles of 256 frames, with the bus muted for cycles 3 to 12 when asked, and keeps
    // only cycles 13 to 19.
    auto render = [](bool muteForAWhile) {
        SessionFixture f;
        auto bus = f.addBus("output");
        auto track = f.addTrack("T1", 1, "output");
        track->setSends({ bus->name() });
        track->setVolumeForSend(0.5f, bus->name());
        // A ramp from 0 to 1 makes every sample distinct, so any offset between the direct and
        // send paths would change the mix.
        std::vector<float> ramp(44100);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i) / 44100.0f;
        // Copies the float ramp into bytes, because audioSegment takes byte buffers.
        std::vector<uint8_t> bytes(ramp.size() * sizeof(float));
        std::memcpy(bytes.data(), ramp.data(), bytes.size());
        track->addSegment(audioSegment(sessionFormat(32, 1, kRate), { bytes }, 0));
        auto root = f.factory.processingGraphForSession(KRGraphDescription::of(*f.session, f.model));
        EXPECT_TRUE(root->initialize());
        f.factory.applyParametersOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
        EXPECT_TRUE(root->start());
        std::vector<float> heard;
        // Before each pull the mute is set and applied, so a cycle renders with that cycle's mute
        // state.
        for (uint64_t cycle = 0; cycle < 20; ++cycle) {
            const bool muted = muteForAWhile && cycle >= 3 && cycle < 13;
            bus->setMuted(muted);
            f.factory.applyBusSoloMuteOfSession(KRGraphDescription::of(*f.session, f.model), *root->plan());
            AudioTimeStamp timestamp;
            // Each cycle carries an explicit sample time 256 frames past the last one.
            timestamp.sampleTime = double(cycle * 256);
            timestamp.flags = kAudioTimeStampSampleTimeValid;
            Buffers buffers(2, 256);
            uint32_t flags = 0;
            EXPECT_EQ(guardedPull(*root, &buffers.list, 256, &flags, &timestamp), 0);
            // Only cycles after the unmute are kept.
            if (cycle >= 13)
                for (uint64_t i = 0; i < 256; ++i)
                    heard.push_back(static_cast<const float*>(buffers.list.buffers[0].data)[i]);
        }
        root->stop();
        root->uninitialize();
        return heard;
    };
    const auto steady = render(false);
    // The steady mix must not be silent, or the comparison would prove nothing.
    ASSERT_GT(steady.back(), 0.0f);
    // Exact equality, sample for sample, with the render whose bus never muted.
    EXPECT_EQ(render(true), steady);
}
