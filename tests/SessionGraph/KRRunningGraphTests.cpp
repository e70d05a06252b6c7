// The running graph: what the transport plays and what an export renders are the same
// build of one description, each with units of its own.

#include "GraphTestSupport.h"
#include "KRModel.h"
#include "KRRunningGraph.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace GraphTest;

namespace {

constexpr double kRate = 44100;
constexpr uint32_t kChunk = 441;

// `frames` of the graph's output from `position`, pulled in chunks as its device would.
std::vector<float> pullFrom(KRRunningGraph& graph, const KRGraphDescription& description, double position,
                            size_t frames)
{
    VNAudioUnit& output = *graph.output();
    EXPECT_TRUE(output.initialize());
    graph.applyParameters(description);
    graph.setMasterVolume(description.masterVolume);
    graph.setCurrentPosition(position);
    EXPECT_TRUE(output.start());
    std::vector<float> samples;
    for (size_t done = 0; done < frames; done += kChunk) {
        EngineTest::Buffers buffers(2, kChunk);
        uint32_t flags = 0;
        EXPECT_EQ(EngineTest::guardedPull(output, &buffers.list, kChunk, &flags), 0);
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        for (uint32_t i = 0; i < kChunk; ++i)
            for (uint32_t c = 0; c < 2; ++c)
                samples.push_back(silent ? 0.0f : buffers.channel(c)[i]);
    }
    output.stop();
    output.uninitialize();
    return samples;
}

} // namespace

TEST(KRRunningGraph, AnExportAndALiveGraphOfOneDescriptionGiveTheSameSamples)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    const auto mono = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&mono, KRTrackTypeMono);
    track->setOutput("output");
    track->setVolume(0.8f);
    track->setLeftPan(-0.4f);
    session->addTrack(track);
    auto segment = audioSegment(mono, {constantFloat(44100, 0.7f)}, 0.2);
    segment->setFadeInInterval(0.3);
    track->addSegment(segment);
    KRGraphDescription description = KRGraphDescription::of(*session, model);
    description.startPosition = [] { return 0.1; }; // where the transport would start

    auto live = KRRunningGraph::build(description, KRRunningGraph::Kind::PlaybackAndRecording);
    auto offline = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(live && offline);
    ASSERT_NE(live->output(), offline->output());
    const size_t frames = 100 * kChunk; // 1 s: silence, the fade-in and full level
    const std::vector<float> played = pullFrom(*live, description, 0.1, frames);
    const std::vector<float> exported = pullFrom(*offline, description, 0.1, frames);
    ASSERT_EQ(played.size(), exported.size());
    size_t heard = 0;
    for (size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(played[i], exported[i]) << "frame " << i / 2 << ", channel " << i % 2;
        heard += played[i] != 0.0f;
    }
    EXPECT_GT(heard, played.size() / 2) << "the comparison covered sound, not silence";
}
