// The running graph: what the transport plays and what an export renders are the same
// build of one description, each with units of its own.

#include "../VornakAE/EffectTestSupport.h"
#include "GraphTestSupport.h"
#include "KRModel.h"
#include "KRRunningGraph.h"
#include "TestSupport.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

using namespace GraphTest;

namespace {

constexpr double kRate = 44100;
constexpr uint32_t kChunk = 441;

// `frames` of the graph's output from `position`, pulled in chunks as its device would;
// `clock` takes where the graph's clock stood at the end.
std::vector<float> pullFrom(KRRunningGraph& graph, const KRGraphDescription& description, double position,
    size_t frames, double rate = 1, float cents = 0, std::optional<double>* clock = nullptr)
{
    VNAudioUnit& output = *graph.output();
    EXPECT_TRUE(output.initialize());
    graph.applyParameters(description);
    graph.setPlaybackRate(rate);
    graph.setPlaybackCents(cents);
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
    if (clock)
        *clock = graph.position();
    output.stop();
    output.uninitialize();
    return samples;
}

// A mono 32-bit float track routed to the main output at `volume` and `pan`, added to
// `session`.
std::shared_ptr<KRSoundTrack> addMonoTrack(KRSoundSession& session, float volume = 1.0f, float pan = 0.0f)
{
    const auto mono = sessionFormat(32, 1, kRate);
    auto track = KRSoundTrack::create(&mono, KRTrackTypeMono);
    track->setOutput("output");
    track->setVolume(volume);
    track->setLeftPan(pan);
    session.addTrack(track);
    return track;
}

} // namespace

TEST(KRRunningGraph, AnExportAndALiveGraphOfOneDescriptionGiveTheSameSamples)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    auto track = addMonoTrack(*session, 0.8f, -0.4f);
    auto segment = audioSegment(*track->format(), { constantFloat(44100, 0.7f) }, 0.2);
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

// A playback graph reads the track's level and pans from the next cycle on; an export
// renders them as they were when it was built, whatever moves meanwhile. Either graph
// holds what it reads: the track may go first.
TEST(KRRunningGraph, AnExportKeepsTheLevelsItWasBuiltWithWhilePlaybackFollowsTheFaders)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    auto track = addMonoTrack(*session, 0.8f, -0.4f);
    track->addSegment(audioSegment(*track->format(), { constantFloat(44100, 0.5f) }, 0.0));
    KRGraphDescription description = KRGraphDescription::of(*session, model);
    description.startPosition = [] { return 0.0; };
    auto live = KRRunningGraph::build(description, KRRunningGraph::Kind::PlaybackAndRecording);
    auto offline = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(live && offline);

    track->setVolume(0.2f);
    track->setLeftPan(0.5f);
    description = {};
    session.reset();
    track.reset();
    auto expect = [](const std::vector<float>& samples, float volume, float pan) {
        float left, right;
        VNMixerAudioUnit::panGains(pan, 1, left, right);
        ASSERT_GE(samples.size(), 2 * kChunk);
        const size_t at = samples.size() - 2; // a frame well past the first cycle's ramp
        EXPECT_NEAR(samples[at], 0.5f * volume * left, 1e-6);
        EXPECT_NEAR(samples[at + 1], 0.5f * volume * right, 1e-6);
    };
    expect(pullFrom(*offline, {}, 0.0, 4 * kChunk), 0.8f, -0.4f);
    expect(pullFrom(*live, {}, 0.0, 4 * kChunk), 0.2f, 0.5f);
}

// The playback rate and pitch act on what a playback graph plays: a 500 Hz tone comes
// out an octave up either way, at twice the speed through the session or at its own;
// a graph that records, and an export, play the tone as it is.
TEST(KRRunningGraph, ThePlaybackRateAndPitchActOnPlaybackOnly)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    auto track = addMonoTrack(*session);
    std::vector<float> tone(size_t(4 * kRate));
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = 0.5f * float(std::sin(2.0 * M_PI * 500.0 * double(n) / kRate));
    track->addSegment(audioSegment(*track->format(), { bytesOf(tone) }, 0.0));
    KRGraphDescription description = KRGraphDescription::of(*session, model);
    description.startPosition = [] { return 0.0; };

    struct Case {
        KRRunningGraph::Kind kind;
        bool records;
        double rate;
        float cents;
        double frequency, secondsPlayed;
    };
    const Case cases[] = {
        { KRRunningGraph::Kind::PlaybackAndRecording, false, 2.0, 0, 1000, 2.0 },
        { KRRunningGraph::Kind::PlaybackAndRecording, false, 1.0, 1200, 1000, 1.0 },
        { KRRunningGraph::Kind::PlaybackAndRecording, false, 0.5, 0, 250, 0.5 },
        { KRRunningGraph::Kind::PlaybackAndRecording, true, 2.0, 1200, 500, 1.0 },
        { KRRunningGraph::Kind::Offline, false, 2.0, 1200, 500, 1.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", cents " << c.cents << ", records " << c.records
                                        << ", offline " << (c.kind == KRRunningGraph::Kind::Offline));
        description.records = c.records;
        description.playbackRate = c.rate;
        description.playbackCents = c.cents;
        auto graph = KRRunningGraph::build(description, c.kind);
        ASSERT_TRUE(graph);
        const size_t frames = 100 * kChunk; // one second
        std::optional<double> clock;
        const std::vector<float> interleaved = pullFrom(*graph, description, 0.0, frames, c.rate, c.cents, &clock);
        std::vector<float> left(frames);
        for (size_t i = 0; i < frames; ++i)
            left[i] = interleaved[2 * i];
        EXPECT_NEAR(
            EngineTest::toneFrequency(left, size_t(0.3 * kRate), frames, kRate), c.frequency, c.frequency * 0.01);
        if (clock) {
            EXPECT_NEAR(*clock, c.secondsPlayed, 0.2) << "where the graph's clock stands";
        }
    }
}

// Two tracks each within the bound of what a recording holds (9e5, -3 dB a side at the
// centre) add up beyond it, straight into the master or through a bus: what plays is
// the sum clipped at the bound on every frame of both channels, never silence, in a
// playback graph (pulled under the real-time guard) and an export's graph alike.
TEST(KRRunningGraph, TwoLoudTracksPlayClippedAtTheBoundNotSilenced)
{
    const float bound = VNSampleRule::kLoudestSample;
    for (const bool throughABus : { false, true }) {
        SCOPED_TRACE(throughABus ? "through a bus" : "straight into the master");
        KRModel model(TestSupport::home() / "no-such.plist");
        auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
        std::string output = "output";
        if (throughABus) {
            auto bus = session->createBusWithTitle("Sum");
            bus->setOutput("output");
            output = bus->name();
        }
        const auto mono = sessionFormat(32, 1, kRate);
        for (int t = 0; t < 2; ++t) {
            auto track = KRSoundTrack::create(&mono, KRTrackTypeMono);
            track->setName("loud" + std::to_string(t));
            track->setOutput(output);
            track->addSegment(audioSegment(mono, { constantFloat(44100, 9e5f) }, 0.0));
            session->addTrack(track);
        }
        KRGraphDescription description = KRGraphDescription::of(*session, model);
        description.startPosition = [] { return 0.0; };
        for (const auto kind : { KRRunningGraph::Kind::PlaybackAndRecording, KRRunningGraph::Kind::Offline }) {
            SCOPED_TRACE(kind == KRRunningGraph::Kind::Offline ? "export" : "playback");
            auto graph = KRRunningGraph::build(description, kind);
            ASSERT_TRUE(graph);
            const std::vector<float> played = pullFrom(*graph, description, 0.0, 50 * kChunk);
            ASSERT_FALSE(played.empty());
            size_t wrong = 0;
            for (float sample : played)
                wrong += sample != bound;
            EXPECT_EQ(wrong, 0u) << "of " << played.size() << " samples; the first " << played.front();
        }
    }
}
