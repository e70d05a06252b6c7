// The session renderer on the real offline graph: what it writes is the mix, to the
// sample, and what the same session plays through the null device.

#include "../SessionGraph/GraphTestSupport.h"
#include "../SessionGraph/ModelRig.h"
#include "../VornakAE/SoundKitFixtures.h"
#include "AudioFileWriter.h"
#include "DLMIDIPlugin.h"
#include "ExportTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRDelayEffectPlugin.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRParallelMixAudioUnit.h"
#include "KRReverbEffectPlugin.h"
#include "KRRunningGraph.h"
#include "KRSessionManager.h"
#include "KRSessionRenderer.h"
#include "KRTrackFactory.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "VNNoteContainer.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ExportTest;
using namespace GraphTest;

namespace {

constexpr double kRate = 44100;

// The factory's graph, each pull of it made under the real-time guard.
class GuardedGraphSource : public KRFactoryRenderGraphSource {
public:
    using KRFactoryRenderGraphSource::KRFactoryRenderGraphSource;

    class Guard : public VNAudioUnit {
    public:
        explicit Guard(const std::shared_ptr<VNAudioUnit>& graph)
        {
            setOutputStreamFormat(graph->outputStreamFormat());
            attach(graph);
        }
        VNStatus render(
            AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
        {
            RealtimeGuard guard;
            const VNStatus status = m_provider->render(io, frames, timestamp, flags);
            violations += guard.violations();
            ++pulls;
            return status;
        }
        uint64_t violations = 0;
        uint64_t pulls = 0;
    };

    std::shared_ptr<VNAudioUnit> processingGraph() override
    {
        auto graph = KRFactoryRenderGraphSource::processingGraph();
        guard = graph ? std::make_shared<Guard>(graph) : nullptr;
        return guard;
    }
    std::shared_ptr<Guard> guard;
};

// The factory's graph behind a gate: after its first pull the export waits until the
// gate opens (or a minute passes), so what a test does beside it happens while it is
// under way however fast the machine renders.
class GatedGraphSource : public KRFactoryRenderGraphSource {
public:
    using KRFactoryRenderGraphSource::KRFactoryRenderGraphSource;

    class Gate : public VNAudioUnit {
    public:
        Gate(const std::shared_ptr<VNAudioUnit>& graph, const std::atomic<bool>& open)
            : m_open(open)
        {
            setOutputStreamFormat(graph->outputStreamFormat());
            attach(graph);
        }
        VNStatus render(
            AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
        {
            if (m_pulled) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!m_open.load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_pulled = true;
            return m_provider->render(io, frames, timestamp, flags);
        }

    private:
        const std::atomic<bool>& m_open;
        bool m_pulled = false;
    };

    std::shared_ptr<VNAudioUnit> processingGraph() override
    {
        auto graph = KRFactoryRenderGraphSource::processingGraph();
        return graph ? std::make_shared<Gate>(graph, open) : nullptr;
    }
    std::atomic<bool> open { false };
};

// The factory's graphs, telling how many graphs the render was split between along the
// timeline (0: it rendered on one).
class SplitCountingSource : public KRFactoryRenderGraphSource {
public:
    using KRFactoryRenderGraphSource::KRFactoryRenderGraphSource;
    std::vector<std::shared_ptr<VNAudioUnit>> timelineGraphs() override
    {
        auto graphs = KRFactoryRenderGraphSource::timelineGraphs();
        split = graphs.size();
        return graphs;
    }
    size_t split = 0;
};

struct Render {
    bool success = false;
    std::optional<Error> error;
};

Render renderSession(const std::shared_ptr<KRSoundSession>& session, std::shared_ptr<KRRenderGraphSource> source,
    const fs::path& url, uint32_t format = kAudioFileWAVEType, unsigned threads = 0)
{
    auto renderer = KRSessionRenderer::create();
    renderer->setRenderThreads(threads);
    renderer->setSession(session);
    renderer->setGraphSource(std::move(source));
    renderer->setUrl(url);
    renderer->setFormat(format);
    bool done = false;
    Render result;
    renderer->render([&](bool success, std::optional<Error> error) {
        result = { success, std::move(error) };
        done = true;
    });
    EXPECT_TRUE(waitOnMain([&] { return done; }));
    return result;
}

std::shared_ptr<KRSoundTrack> monoTrack(KRSoundSession& session, const std::string& name, int sampleFormat)
{
    const auto mono = sessionFormat(sampleFormat, 1, kRate);
    auto track = KRSoundTrack::create(&mono, KRTrackTypeMono);
    track->setName(name);
    track->setOutput("output");
    session.addTrack(track);
    return track;
}

} // namespace

TEST(KRSessionRendererGraph, TwoTracksOfConstantsMixToTheExpectedSamples)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    // 0.5 at half volume, hard left; 0.25 at full volume in the centre (-3 dB a side).
    auto left = monoTrack(*session, "left", 32);
    left->setVolume(0.5f);
    left->setLeftPan(-1.0f);
    left->addSegment(audioSegment(*left->format(), { constantFloat(44100, 0.5f) }, 0));
    auto centre = monoTrack(*session, "centre", 32);
    centre->setLeftPan(0.0f);
    centre->addSegment(audioSegment(*centre->format(), { constantFloat(22050, 0.25f) }, 0.5));

    auto source = std::make_shared<GuardedGraphSource>(model);
    const fs::path url = TestSupport::home() / "mix.wav";
    const Render render = renderSession(session, source, url);
    ASSERT_TRUE(render.success) << render.error->description;
    EXPECT_GT(source->guard->pulls, 0u);
    EXPECT_EQ(source->guard->violations, 0u) << "allocation or lock while the graph rendered";

    const std::vector<float> samples = decodeSamples(url);
    ASSERT_EQ(samples.size(), size_t(44032 + 1024) * 2); // 1.0 s in whole chunks of 1024
    const float side = 0.25f * float(std::sqrt(0.5));
    size_t wrong = 0;
    for (size_t f = 0; f < samples.size() / 2; ++f) {
        const bool both = f >= 22050 && f < 44100;
        const float l = (f < 44100 ? 0.25f : 0.0f) + (both ? side : 0.0f);
        const float r = both ? side : 0.0f;
        wrong += std::abs(samples[f * 2] - l) > 1e-6f || std::abs(samples[f * 2 + 1] - r) > 1e-6f;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(KRSessionRendererGraph, TenSecondsRenderToWholeChunksWithAndWithoutAFade)
{
    for (const double fade : { 0.0, 0.5 }) {
        SCOPED_TRACE(fade);
        KRModel model(TestSupport::home() / "no-such.plist");
        auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 16, "");
        auto track = monoTrack(*session, "take", 16);
        auto segment = audioSegment(*track->format(), { stairs16(441000) }, 0);
        segment->setFadeOutInterval(fade);
        track->addSegment(segment);
        const fs::path url = TestSupport::home() / "ten.wav";
        ASSERT_TRUE(renderSession(session, std::make_shared<KRFactoryRenderGraphSource>(model), url).success);
        std::string frames;
        ASSERT_EQ(TestSupport::run("soxi -s " + quoted(url), &frames), 0);
        EXPECT_EQ(std::stol(frames), 441344);
    }
}

TEST(KRSessionRendererGraph, TheExportEqualsWhatTheNullDevicePlays)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    // Chords of two partials: what the fades, the automation and the pans act on.
    auto chord = [](size_t frames, double root, float level) {
        std::vector<float> samples(frames);
        for (size_t i = 0; i < frames; ++i) {
            const double t = double(i) / kRate;
            samples[i] = level * float(std::sin(2.0 * M_PI * root * t) + 0.5 * std::sin(2.0 * M_PI * 1.5 * root * t));
        }
        return bytesOf(samples);
    };
    // A stereo pad that fades in under an automated volume, with its own pans; a mono
    // lead panned right at a fixed volume that fades out.
    const auto stereoFormat = sessionFormat(32, 2, kRate);
    auto pad = KRSoundTrack::create(&stereoFormat, KRTrackTypeStereo);
    pad->setName("pad");
    pad->setOutput("output");
    pad->setLeftPan(-0.5f), pad->setRightPan(0.5f);
    session->addTrack(pad);
    auto padSegment
        = audioSegment(stereoFormat, { chord(44100 * 5 / 2, 110, 0.4f), chord(44100 * 5 / 2, 165, 0.4f) }, 0.2);
    padSegment->setFadeInInterval(0.3);
    pad->addSegment(padSegment);
    pad->addAutomationMark({ 0.0f, 0.5f }, std::string(kKRVolumeParameter));
    pad->addAutomationMark({ 1.5f, 0.9f }, std::string(kKRVolumeParameter));
    pad->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);
    auto lead = monoTrack(*session, "lead", 32);
    lead->setVolume(0.7f);
    lead->setLeftPan(0.6f);
    auto leadSegment = audioSegment(*lead->format(), { chord(44100 * 2, 440, 0.5f) }, 0.9);
    leadSegment->setFadeOutInterval(0.4);
    lead->addSegment(leadSegment);
    // The lead also sends to a bus under a rising send level; the bus fades out, panned
    // left.
    auto bus = session->createBusWithTitle("Echo");
    bus->setOutput("output");
    bus->setLeftPan(-0.4f);
    lead->setSends({ bus->name() });
    const std::string send = std::string(kKRSendParameterPrefix) + bus->name();
    lead->addAutomationMark({ 1.0f, 0.1f }, send);
    lead->addAutomationMark({ 2.2f, 0.8f }, send);
    lead->setAutomationParameterEnabled(send, true);
    bus->addAutomationMark({ 1.6f, 1.0f }, std::string(kKRVolumeParameter));
    bus->addAutomationMark({ 2.7f, 0.0f }, std::string(kKRVolumeParameter));
    bus->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);

    const fs::path url = TestSupport::home() / "export.wav";
    const Render render = renderSession(session, std::make_shared<KRFactoryRenderGraphSource>(model), url);
    ASSERT_TRUE(render.success) << render.error->description;
    const std::vector<float> exported = decodeSamples(url);
    const size_t frames = exported.size() / 2;
    ASSERT_GE(frames, size_t(2.9 * kRate));

    // The transport's graph on the null device, in cycles of 512 frames, the renderer's
    // chunk (the session has fades), where the export's graph of plain tracks and buses
    // renders in cycles of 4096: fades and automation land on the same frames.
    KRAudioGraphFactory factory;
    auto live = factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*session, model));
    ASSERT_TRUE(live->initialize());
    factory.applyParametersOfSession(KRGraphDescription::of(*session, model), *live->plan());
    factory.applyModelParametersToGraph(KRGraphDescription::of(*session, model), *live->plan());
    factory.setCurrentPosition(0, *live->plan());
    NullDevicePlayer player(*live, kRate, 512, frames);
    ASSERT_EQ(player.grantedBufferFrames(), 512u);
    ASSERT_TRUE(live->start());
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(player.waitForFrames(frames));
    player.stop();
    live->stop();
    live->uninitialize();
    EXPECT_EQ(player.violations(), 0u);

    size_t differing = 0, heard = 0;
    for (size_t f = 0; f < frames; ++f) {
        differing += exported[f * 2] != player.channel(0)[f] || exported[f * 2 + 1] != player.channel(1)[f];
        heard += exported[f * 2] != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(heard, frames / 2) << "the comparison covered sound, not silence";
}

// An export beside the transport: while a session with a delay and a reverb renders, the
// user plays, records (a take lands on the timeline the export is rendering), stops and
// changes monitoring, over and over. The file equals the same export done alone, to the
// sample: the export's graph has units of its own and renders the session as it was
// when it began. Run under ThreadSanitizer too, where any shared state shows.
TEST(KRSessionRendererGraph, AnExportBesideThePlayingTransportEqualsTheExportAlone)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::RealTime;
    options.nullInput = NullDeviceInput::TestTone; // takes that would be heard if they leaked in
    AudioSession::shared().setDeviceOptions(options);
    ModelRig rig(uint32_t(kRate), 32, "Beside.vtpr");
    KRModel& model = *rig.model;
    auto delay = KRDelayEffectPlugin::plugin();
    auto reverb = KRReverbEffectPlugin::plugin();
    ASSERT_TRUE(model.registerPlugin(delay));
    ASSERT_TRUE(model.registerPlugin(reverb));
    ASSERT_TRUE(model.addEffectWithPlugin(delay, "vornak_delay"));
    ASSERT_TRUE(model.addEffectWithPlugin(reverb, "vornak_reverb"));
    ASSERT_TRUE(
        model.setEffectParameters("vornak_delay", { { "Delay", 0.3 }, { "Feedback", 0.6 }, { "reflections", 3 } }));

    // A phrase of sine bursts sent to a delay bus and a reverb bus, and an armed track
    // recording from the device's input at the start of the timeline.
    const std::shared_ptr<KRSoundSession>& session = rig.session;
    auto echo = model.addBus("Echo");
    auto room = model.addBus("Room");
    model.setInserts({ "vornak_delay" }, echo);
    model.setInserts({ "vornak_reverb" }, room);
    const double seconds = 30; // long enough for every kind of action to happen beside it
    std::vector<float> phrase(size_t(seconds * kRate));
    for (size_t i = 0; i < phrase.size(); ++i)
        phrase[i] = (i / 11025) % 2 ? 0.0f : 0.4f * float(std::sin(2.0 * M_PI * 330.0 * double(i) / kRate));
    auto lead = monoTrack(*session, "lead", 32);
    model.setSends({ echo->name(), room->name() }, lead);
    model.setVolumeForSend(0.8f, lead, echo->name());
    model.setVolumeForSend(0.5f, lead, room->name());
    lead->addSegment(audioSegment(*lead->format(), { bytesOf(phrase) }, 0));
    auto armed = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, uint32_t(kRate));
    ASSERT_TRUE(model.addTrack(armed));
    model.setTrackInput(armed, std::string("mic"));
    model.setSends({ room->name() }, armed); // heard in the export if a take leaked in
    rig.loop.advance(0.1);
    ASSERT_TRUE(model.runningUnitNamed("vornak_reverb")) << "monitoring passes the room";

    // The export waits after its first chunk until the transport has taken each of its
    // steps once; it goes on beside the steps after that.
    auto exportTo = [&](const fs::path& url, const std::function<bool(int step)>& meanwhile) {
        auto source = std::make_shared<GatedGraphSource>(model);
        source->open = !meanwhile;
        auto renderer = KRSessionRenderer::create();
        renderer->setSession(session);
        renderer->setGraphSource(source);
        renderer->setUrl(url);
        renderer->setFormat(kAudioFileWAVEType);
        bool done = false, success = false;
        renderer->render([&](bool ok, std::optional<Error>) {
            success = ok;
            done = true;
        });
        for (int step = 0; !done; ++step) {
            if (meanwhile && meanwhile(step))
                source->open = true;
            rig.loop.advance(0.02);
            rig.loop.runUntil([&] { return done; }, 0.05);
        }
        return success;
    };
    const fs::path alone = TestSupport::home() / "alone.wav";
    ASSERT_TRUE(exportTo(alone, {}));

    int actions = 0;
    const fs::path beside = TestSupport::home() / "beside.wav";
    ASSERT_TRUE(exportTo(beside, [&](int step) {
        switch (step % 6) {
        case 0:
            model.setCurrentPosition(0);
            model.play();
            break;
        case 1:
            model.stop();
            break;
        case 2: {
            // Recording until the device has played a stretch of it, so a take is kept.
            model.record();
            const double from = rig.graphPosition();
            rig.loop.runUntil([&] { return model.recording() && rig.graphPosition() > from + 0.1; }, 30);
            break;
        }
        case 3:
            model.stop();
            break;
        case 4:
            model.stopLiveMonitoring();
            break;
        case 5:
            model.startLiveMonitoring();
            break;
        }
        return ++actions >= 6;
    }));
    if (model.playing())
        model.stop();
    ASSERT_TRUE(rig.loop.runUntil([&] { return !model.isSavingTakes(); }, 60));
    EXPECT_GE(actions, 6) << "the transport was busy during the export";
    EXPECT_FALSE(armed->segments().empty()) << "a take was recorded during the export";
    // The graph the device plays once the export is done still has the room's reverb,
    // monitoring stopped and started again as after a step that stopped it. Monitoring
    // starts on a timer, due a moment after it is asked for: the loop's clock is fake, and
    // waiting alone never moves it there.
    model.stopLiveMonitoring();
    model.startLiveMonitoring();
    rig.loop.advance(0.1);
    EXPECT_TRUE(rig.loop.runUntil([&] { return model.runningUnitNamed("vornak_reverb") != nullptr; }, 30));

    const std::vector<float> expected = decodeSamples(alone);
    const std::vector<float> rendered = decodeSamples(beside);
    ASSERT_EQ(rendered.size(), expected.size());
    size_t differing = 0, heard = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        differing += rendered[i] != expected[i];
        heard += expected[i] != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(heard, expected.size() / 4) << "the comparison covered sound, not silence";
}

namespace {

void renderOnOneTwoAndEightThreads(bool delayed)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto delay = KRDelayEffectPlugin::plugin();
    ASSERT_TRUE(model.registerPlugin(delay));
    ASSERT_TRUE(model.addEffectWithPlugin(delay, "vornak_delay"));
    ASSERT_TRUE(model.setEffectParameters("vornak_delay", { { "Delay", 0.2 }, { "Feedback", 0.5 } }));
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    auto tone = [](size_t frames, double frequency, float level) {
        std::vector<float> samples(frames);
        for (size_t i = 0; i < frames; ++i)
            samples[i] = level * float(std::sin(2.0 * M_PI * frequency * double(i) / kRate));
        return bytesOf(samples);
    };
    auto group = session->createBusWithTitle("Group");
    group->setOutput("output");
    group->setLeftPan(0.3f);
    auto echo = session->createBusWithTitle("Echo");
    echo->setOutput(group->name());
    if (delayed)
        echo->setInserts({ "vornak_delay" });

    const auto stereo = sessionFormat(32, 2, kRate);
    auto pad = KRSoundTrack::create(&stereo, KRTrackTypeStereo);
    pad->setName("pad");
    pad->setOutput("output");
    pad->setLeftPan(-0.5f), pad->setRightPan(0.7f);
    session->addTrack(pad);
    auto padSegment = audioSegment(stereo, { tone(44100 * 3, 220, 0.3f), tone(44100 * 3, 330, 0.3f) }, 0.1);
    padSegment->setFadeInInterval(0.4);
    pad->addSegment(padSegment);
    pad->addAutomationMark({ 0.0f, 0.4f }, std::string(kKRVolumeParameter));
    pad->addAutomationMark({ 2.0f, 0.9f }, std::string(kKRVolumeParameter));
    pad->setAutomationParameterEnabled(std::string(kKRVolumeParameter), true);

    auto lead = monoTrack(*session, "lead", 32);
    lead->setVolume(0.8f);
    lead->setLeftPan(0.4f);
    lead->setSends({ echo->name() });
    lead->setVolumeForSend(0.6f, echo->name());
    const std::string send = std::string(kKRSendParameterPrefix) + echo->name();
    lead->addAutomationMark({ 0.5f, 0.2f }, send);
    lead->addAutomationMark({ 1.5f, 0.9f }, send);
    lead->setAutomationParameterEnabled(send, true);
    auto leadSegment = audioSegment(*lead->format(), { tone(44100 * 2, 440, 0.5f) }, 0.3);
    leadSegment->setFadeOutInterval(0.3);
    lead->addSegment(leadSegment);

    auto bass = monoTrack(*session, "bass", 32);
    bass->setOutput(group->name());
    bass->addSegment(audioSegment(*bass->format(), { tone(44100 * 3, 55, 0.6f) }, 0));
    auto muted = monoTrack(*session, "muted", 32);
    muted->setMuted(true);
    muted->addSegment(audioSegment(*muted->format(), { tone(44100, 880, 0.9f) }, 0));

    // The offline graph plans the tracks, then the delay bus, then the group.
    KRGraphDescription description = KRGraphDescription::offline(*session, model.unitRegistry());
    description.renderThreads = 8;
    auto graph = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(graph);
    ASSERT_TRUE(graph->output()->initialize());
    auto* parallel = dynamic_cast<KRParallelMixAudioUnit*>(graph->output()->provider().get());
    ASSERT_TRUE(parallel);
    EXPECT_EQ(parallel->jobsPerStep(), (std::vector<size_t> { 4, 1, 1 }));
    EXPECT_EQ(graph->longestEquivalentCycle(), delayed ? 0u : kVNMaximumFramesPerSlice);
    graph->output()->uninitialize();

    std::vector<uint8_t> single;
    for (const unsigned threads : { 1u, 2u, 8u }) {
        SCOPED_TRACE(threads);
        const fs::path url
            = TestSupport::home() / ("threads" + std::to_string(threads) + (delayed ? "-delayed" : "") + ".wav");
        auto source = std::make_shared<SplitCountingSource>(model);
        const Render render = renderSession(session, source, url, kAudioFileWAVEType, threads);
        ASSERT_TRUE(render.success) << render.error->description;
        // 3.1 s: three blocks of 16 cycles, shared out between as many graphs as threads.
        EXPECT_EQ(source->split, delayed || threads == 1 ? 0u : std::min(threads, 3u));
        if (threads == 1) {
            single = fileBytes(url);
            const std::vector<float> samples = decodeSamples(url);
            size_t heard = 0;
            for (const float sample : samples)
                heard += sample != 0.0f;
            EXPECT_GT(heard, samples.size() / 2) << "the comparison covers sound, not silence";
            continue;
        }
        EXPECT_TRUE(fileBytes(url) == single) << "differs from the render on one thread";
    }
}

} // namespace

// The tracks and buses of each cycle render on several threads, yet the file is the one a
// single thread writes, byte for byte: a stereo track under volume automation, a mono
// track with a send under automation to a bus, a track into a group bus that the send's
// bus also feeds (three steps of jobs), a muted track, fades. With a delay on the send's
// bus the graph renders in the renderer's chunks; without, in cycles four times as long,
// where automation and fades move inside a cycle, and split along the timeline between
// graphs of their own, where blocks begin under the automation and inside segments.
TEST(KRSessionRendererGraph, TheFileIsTheSameOnOneTwoAndEightThreads)
{
    // As these light tracks have it (measured on one thread, then mixed alone), and with
    // every step on every thread it can use.
    for (const int64_t work : { KRParallelMixAudioUnit::kWorkPerThreadNanoseconds, int64_t(0) }) {
        KRParallelMixAudioUnit::setWorkPerThread(work);
        for (const bool delayed : { true, false }) {
            SCOPED_TRACE(testing::Message() << "delayed " << delayed << ", work per thread " << work);
            renderOnOneTwoAndEightThreads(delayed);
        }
    }
    KRParallelMixAudioUnit::setWorkPerThread(KRParallelMixAudioUnit::kWorkPerThreadNanoseconds);
}

namespace {

// An insert that takes a while over each cycle, as a heavy effect does.
class SlowInsert : public VNAudioUnit {
public:
    VNStatus render(
        AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        const VNStatus status = m_provider ? pull(*m_provider, io, frames, timestamp, flags) : 0;
        while (std::chrono::steady_clock::now() < until) { }
        return status;
    }
};

} // namespace

// A render splits its mix between threads only as far as each gets enough work: a graph
// starts on one thread, and once it is seen to be busy its tracks' step gets every thread.
TEST(KRSessionRendererGraph, AMixTakesMoreThreadsOnlyForWorkEnoughToKeepThemBusy)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    for (int t = 0; t < 8; ++t) {
        const std::string name = "slow" + std::to_string(t);
        registerUnit(model, name, [] { return std::make_shared<SlowInsert>(); });
        auto track = monoTrack(*session, name, 32);
        track->setInserts({ name });
        track->addSegment(audioSegment(*track->format(), { constantFloat(44100, 0.1f) }, 0));
    }
    KRGraphDescription description = KRGraphDescription::offline(*session, model.unitRegistry());
    description.renderThreads = 8;
    auto graph = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(graph);
    ASSERT_TRUE(graph->output()->initialize());
    ASSERT_TRUE(graph->output()->start());
    auto* parallel = dynamic_cast<KRParallelMixAudioUnit*>(graph->output()->provider().get());
    ASSERT_TRUE(parallel);
    ASSERT_EQ(parallel->jobsPerStep(), (std::vector<size_t> { 8 }));
    EXPECT_EQ(parallel->threadsPerStep(), (std::vector<unsigned> { 1, 1 })) << "measured on one thread first";
    graph->setCurrentPosition(0);
    EngineTest::Buffers buffers(2, 1024);
    for (uint32_t cycle = 0; cycle < KRParallelMixAudioUnit::kCyclesPerMeasure; ++cycle) {
        buffers.reset(1024);
        uint32_t flags = 0;
        ASSERT_EQ(EngineTest::guardedPull(*graph->output(), &buffers.list, 1024, &flags), 0);
    }
    EXPECT_EQ(parallel->threadsPerStep().front(), 8u) << "2.4 ms of the tracks' work a cycle keeps 8 threads busy";
    graph->output()->stop();
    graph->output()->uninitialize();
}

// The mix of a session graph holds no corrupt sample when a float file does (the open
// marked it): not where the player plays a cycle in full, nor where it hands the mixer a
// steady cycle's samples as they lie; the samples around play on, those at the bound
// too.
TEST(KRSessionRendererGraph, TheMixOfAFileWithCorruptSamplesHoldsNoneOfThem)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
    auto track = monoTrack(*session, "take", 32);
    const std::vector<float> source = SegmentFixtures::floatSamples(44100, 2000, 2000, 2000, 20000, 2000);
    auto segment = audioSegment(*track->format(), { bytesOf(source) }, 0, 0, Mapping::ReadOnly);
    segment->channelMapFiles()[0]->markCorruptSamples();
    track->addSegment(segment);
    auto graph = KRRunningGraph::build(
        KRGraphDescription::offline(*session, model.unitRegistry()), KRRunningGraph::Kind::Offline);
    ASSERT_TRUE(graph);
    ASSERT_TRUE(graph->output()->initialize());
    ASSERT_TRUE(graph->output()->start());
    graph->setCurrentPosition(0);
    EngineTest::Buffers buffers(2, 1024);
    size_t corrupt = 0, wrong = 0;
    for (size_t at = 0; at + 1024 <= source.size(); at += 1024) {
        buffers.reset(1024);
        uint32_t flags = 0;
        ASSERT_EQ(EngineTest::guardedPull(*graph->output(), &buffers.list, 1024, &flags), 0);
        for (size_t i = 0; i < 1024; ++i) {
            const float heard = VNSampleRule::isCorrupt(source[at + i]) ? 0.0f : source[at + i] * float(std::sqrt(0.5));
            const float left = buffers.channel(0)[i];
            corrupt += VNSampleRule::isCorrupt(left);
            wrong += std::fabs(left - heard) > std::max(1e-6f, std::fabs(heard) * 1e-6f);
        }
    }
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(wrong, 0u);
    graph->output()->stop();
    graph->output()->uninitialize();
}

// Two tracks each within the bound of what a recording holds (9e5, -3 dB a side at the
// centre) whose sum passes it: an export holds the sum clipped, never silence: the bound
// itself on every frame of a float WAV file, full scale in an integer format (CAF's
// Apple Lossless, 24 bits). tessaro2-render writes what the application's export writes,
// sample for sample, and names no file (none holds a corrupt sample).
TEST(KRSessionRendererGraph, TwoLoudTracksExportClippedAtTheBoundNotSilenced)
{
    const fs::path folder = TestSupport::home() / "Loud.vtpr";
    const std::vector<float> loud(44100, 9e5f);
    SegmentFixtures::writeFloatSessionFolderOfTracks(folder, { { { "a.wav", loud } }, { { "b.wav", loud } } });
    KRModel model(TestSupport::home() / "no-such.plist");
    Error error;
    auto session = model.sessionManager().openSessionAtURL(folder, &error);
    ASSERT_TRUE(session) << error.description;
    ASSERT_EQ(session->tracks().size(), 2u);

    const struct {
        const char* extension;
        uint32_t type;
        float expected;
    } formats[] = {
        { "wav", kAudioFileWAVEType, VNSampleRule::kLoudestSample },
        { "caf", kAudioFileCAFType, 8388607.0f / 8388608.0f },
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.extension);
        const fs::path exported = TestSupport::home() / (std::string("export.") + format.extension);
        const Render render
            = renderSession(session, std::make_shared<KRFactoryRenderGraphSource>(model), exported, format.type);
        ASSERT_TRUE(render.success) << render.error->description;
        const std::vector<float> samples = decodeSamples(exported);
        ASSERT_GE(samples.size(), 2 * loud.size());
        size_t wrong = 0;
        for (size_t i = 0; i < 2 * loud.size(); ++i)
            wrong += samples[i] != format.expected;
        EXPECT_EQ(wrong, 0u) << "of " << 2 * loud.size() << " samples; the first " << samples[0];

        const fs::path rendered = TestSupport::home() / (std::string("render.") + format.extension);
        const RenderToolRun ran = runRenderTool(
            { folder.string(), rendered.string(), std::string("--format=") + format.extension }, TestSupport::home());
        ASSERT_EQ(ran.status, 0) << ran.said;
        EXPECT_EQ(ran.said.find("tessaro2-render: "), std::string::npos) << ran.said;
        EXPECT_EQ(decodeSamples(rendered), samples) << "the command-line render is the export";
    }
}

namespace {

constexpr const char* kKilledRenderHome = "TESSARO2_KILLED_RENDER_HOME";

// The regular files under `folder`, at any depth.
std::vector<fs::path> filesUnder(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec))
        if (entry->is_regular_file())
            files.push_back(entry->path());
    return files;
}

// In the process the test below starts: an MP3 export over an earlier file, held after
// its first chunk until the process is killed.
[[noreturn]] void exportUntilKilled(const fs::path& home)
{
    std::error_code ignored;
    fs::remove(TestSupport::home(), ignored); // this run's own, which nobody would remove
    setenv("TESSARO2_HOME", home.c_str(), 1);
    KRModel model(home / "no-such.plist");
    auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 16, "");
    auto track = monoTrack(*session, "take", 16);
    track->addSegment(audioSegment(*track->format(), { stairs16(size_t(kRate) * 20) }, 0));
    auto renderer = KRSessionRenderer::create();
    renderer->setSession(session);
    renderer->setGraphSource(std::make_shared<GatedGraphSource>(model)); // never opened
    renderer->setUrl(home / "song.mp3");
    renderer->setFormat(kAudioFileMP3Type);
    renderer->render([](bool, std::optional<Error>) { std::_Exit(3); });
    for (;;)
        MainRunLoop::main().runUntil([] { return false; }, 1);
}

} // namespace

// Killed in the middle of an export, a process leaves its unfinished files in its
// temporary folder; the next launch removes them, and the earlier file at the export's
// place is still there, whole.
TEST(KRSessionRendererGraph, AnExportKilledMidwayLeavesNothingAfterTheNextLaunch)
{
    if (const char* home = std::getenv(kKilledRenderHome))
        exportUntilKilled(home); // this run is the process to kill
    const fs::path home = TestSupport::home();
    const fs::path target = home / "song.mp3";
    std::ofstream(target) << "the earlier export";
    const fs::path temporary = home / "tmp" / "private";

    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    environment.push_back(std::string(kKilledRenderHome) + "=" + home.string());
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=KRSessionRendererGraph.AnExportKilledMidwayLeavesNothingAfterTheNextLaunch";
    std::string self = "/proc/self/exe";
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

    // Under way: the render has begun writing its file in its temporary folder.
    bool underWay = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !underWay && std::chrono::steady_clock::now() < deadline;)
        if (!(underWay = !filesUnder(temporary).empty()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(underWay) << "the export never began";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it ended before it was killed";
    EXPECT_FALSE(filesUnder(temporary).empty()) << "nothing was left for the launch to clear";

    VNClearStaleTemporaryFiles(); // what the application does at launch
    const std::vector<fs::path> left = filesUnder(temporary);
    EXPECT_TRUE(left.empty()) << left.front();
    std::string contents;
    std::getline(std::ifstream(target), contents);
    EXPECT_EQ(contents, "the earlier export");
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.is_regular_file())
            beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path> { "song.mp3" }) << "the export's place holds only the earlier file";
}

// A loop's kit sounds the same however the data folders are given: a relative
// XDG_CACHE_HOME is ignored as the XDG rules say (the decoded kit is mapped, and a
// mapping needs an absolute path), a relative TESSARO2_HOME is taken from the working
// folder.
TEST(KRSessionRendererGraph, ALoopRendersTheSameWithRelativeDataFolders)
{
    const fs::path base = TestSupport::home();
    const std::string user = (base / "user").string();
    struct Case {
        const char* what;
        const char* home; // TESSARO2_HOME; null: unset
        std::string cache; // XDG_CACHE_HOME
    };
    const Case cases[] = {
        { "an absolute cache folder", nullptr, (base / "cache").string() },
        { "a relative cache folder", nullptr, "cache" },
        { "a relative home", "home", "" },
    };
    std::vector<std::vector<float>> renders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::ScopedWorkingFolder working(base / "work");
        TestSupport::ScopedEnvironment environment;
        environment.set("TESSARO2_HOME", c.home);
        environment.set("HOME", user.c_str());
        environment.set("XDG_CACHE_HOME", c.cache.c_str());
        SoundKitTest::writeRampKit(
            Sandbox::documents() / "vnloop" / "ramp.vnloop", "ramp.vnloop", 4410, 36, 16, -1, kRate);

        KRModel model(base / "no-such.plist");
        const Value::Dictionary kit { { "SoundKit", Value("ramp.vnloop") } };
        ASSERT_TRUE(model.addEffectWithPlugin(DLMIDIPlugin::plugin(), "drumlet", &kit));
        auto session = std::make_shared<KRSoundSession>(uint32_t(kRate), 32, "");
        session->setTempo(120);
        twoNoteMusicTrack(*session, "drumlet", kRate);

        const fs::path url = base / "loop.wav";
        const Render render = renderSession(session, std::make_shared<KRFactoryRenderGraphSource>(model), url);
        ASSERT_TRUE(render.success) << render.error->description;
        renders.push_back(decodeSamples(url));
    }
    ASSERT_FALSE(renders[0].empty());
    EXPECT_GT(*std::max_element(renders[0].begin(), renders[0].end()), 0.2f) << "the loop is heard";
    for (size_t i = 1; i < renders.size(); ++i)
        EXPECT_EQ(renders[i], renders[0]) << cases[i].what;
}
