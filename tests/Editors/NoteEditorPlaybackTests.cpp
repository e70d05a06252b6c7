// Notes edited in the note editor are heard: the transport's own graph, pulled cycle by cycle
// under the real-time guard as the audio device pulls it, plays a note tapped in while it
// runs through the music track's instrument (the sampler on a kit whose samples are known).

#include "../VornakAE/EngineTestSupport.h"
#include "../VornakAE/SoundKitFixtures.h"
#include "DLMIDIAudioUnit.h"
#include "DLMIDIPlugin.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRMusicSegment.h"
#include "KRNoteEditViewController.h"
#include "Sandbox.h"
#include "SnapshotPublisher.h"
#include "VNNoteContainer.h"
#include "WaveViewFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kCycle = 512;

struct PlayingNoteEditor : WaveViewFixture {
    std::shared_ptr<KRSoundTrack> music;
    std::shared_ptr<KRMusicSegment> segment = std::make_shared<KRMusicSegment>();
    std::shared_ptr<DLMIDIAudioUnit> instrument; // the graph's
    KRAudioGraphFactory factory;
    std::shared_ptr<KRAutomationAudioUnit> graph;
    std::unique_ptr<KRNoteEditViewController> editor;

    PlayingNoteEditor()
        : WaveViewFixture(0)
    {
        // Notes 36..51 each play the same ramp, 0.25 + n / 65536 at frame n of the note.
        SoundKitTest::writeRampKit(Sandbox::documents() / "vnloop" / "ramp.vnloop", "ramp.vnloop", 4800);
        const Value::Dictionary kit { { "SoundKit", Value("ramp.vnloop") } };
        EXPECT_TRUE(model.addEffectWithPlugin(DLMIDIPlugin::plugin(), "drumlet", &kit));

        session->setSampleRate(uint32_t(kRate));
        session->setTempo(120);
        const StreamDescription stereo = EngineTest::floatFormat(kRate, 2);
        music = KRSoundTrack::create(&stereo, KRTrackTypeMusic);
        music->setOutput("output");
        music->setInput("drumlet");
        session->addTrack(music);
        session->setSelectedTrack(music);
        segment->setRange({ 0, 60 });
        music->addSegment(segment);
        loop.drain();

        graph = factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*session, model));
        for (const auto& [name, unit] : KRAudioGraphFactory::planOfGraph(graph.get())->units)
            if (name == "drumlet")
                instrument = std::dynamic_pointer_cast<DLMIDIAudioUnit>(unit->shared_from_this());
        EXPECT_TRUE(graph->initialize());
        factory.applyParametersOfSession(KRGraphDescription::of(*session, model), *graph->plan());
        factory.setCurrentPosition(0, *graph->plan());
        EXPECT_TRUE(graph->start());

        editor = std::make_unique<KRNoteEditViewController>(model);
        editor->openGLViewDidChangeScaleFactor(nullptr, 1);
        editor->view()->resize(1000, 800);
    }
    ~PlayingNoteEditor()
    {
        editor.reset();
        graph->stop();
        graph->uninitialize();
        collectRetiredSnapshots();
    }

    // One device cycle: the left channel, silence as zeros.
    std::vector<float> pull()
    {
        EngineTest::Buffers buffers(2, kCycle);
        uint32_t flags = 0;
        EXPECT_EQ(EngineTest::guardedPull(*graph, &buffers.list, kCycle, &flags), 0)
            << "the render thread allocated or waited on a lock";
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return std::vector<float>(kCycle, 0.0f);
        return std::vector<float>(buffers.channel(0), buffers.channel(0) + kCycle);
    }
    static bool silent(const std::vector<float>& cycle)
    {
        return std::all_of(cycle.begin(), cycle.end(), [](float v) { return v == 0.0f; });
    }
};

} // namespace

TEST(NoteEditorPlayback, ANoteTappedInWhilePlayingSoundsThroughTheInstrumentInTheNextCycle)
{
    PlayingNoteEditor f;
    ASSERT_TRUE(f.instrument->hasPlayableKit());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(PlayingNoteEditor::silent(f.pull())) << "cycle " << i << " of an empty segment";

    // The view shows one sample per device pixel from where the transport is (frame 2048), so
    // a tap at x = 100 adds a note 100 frames into the next cycle. The empty segment's rows
    // run from 36 to 60 over the lane: a tap low in it is note 40.
    f.editor->setTimeScale(1 / kRate);
    f.editor->setTimeOffset(4 * kCycle / kRate);
    const QRectF lane = f.editor->laneRect(1000);
    f.editor->viewWasTapped({ 100, lane.bottom() - lane.height() * 4.5 / 24 });
    ASSERT_EQ(f.segment->notes()->noteCount(), 1u);
    EXPECT_EQ(f.segment->notes()->noteAtIndex(0)->note, 40);

    const std::vector<float> next = f.pull();
    ASSERT_FALSE(PlayingNoteEditor::silent(next)) << "the tapped note is heard in the next cycle";
    // The note sounds at its own frame: the kit's ramp (0.25 + n / 65536 at frame n)
    // plays from about 100 frames into the cycle (the tap's frame, as whole ticks), at
    // the track's gain, and nothing before.
    uint32_t onset = 0;
    while (onset < next.size() && next[onset] == 0.0f)
        ++onset;
    EXPECT_GE(onset, 100u);
    EXPECT_LT(onset, 106u); // a tick is 5.74 frames
    ASSERT_LT(onset, 400u);
    const float gain = next[onset] / SoundKitTest::rampValue(0, 0, 0);
    EXPECT_GT(gain, 0.1f);
    for (uint32_t n : { onset + 1, onset + 100, 511u })
        EXPECT_NEAR(next[n], gain * SoundKitTest::rampValue(0, 0, n - onset), 1e-6) << "frame " << n;
}
