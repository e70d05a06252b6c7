/*
 * Tests a session renderer that pulls audio from a graph given by a render graph source and writes
 * it to a file. The tests check frame counts and order, output format, progress, completion
 * callbacks, cancellation, and cleanup after failure. StaircaseGraph emits a signal whose left
 * channel depends only on the absolute frame position, so expectStaircase can check every decoded
 * frame against the position the renderer moved the graph to. TestGraphSource builds those graphs
 * and can be set to throw, return no graph, fail a chosen pull, slow every pull, or offer several
 * graphs split along the timeline. The render helper starts a render, waits on the main run loop
 * for the completion, then drains the loop so that any second completion is also counted.
 */
#include "AtomicFile.h"
#include "AudioFileWriter.h"
#include "ExportTestSupport.h"
#include "KRMusicSegment.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "VNAudioSession.h"
#include "VNAudioUnit.h"
#include "VNSampleFormat.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <thread>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

// The offline graph's stand-in: left a staircase (frame index mod 1000, in thousandths)
// counted from the position it was moved to, right a level of -0.5. It can fail a pull.
class StaircaseGraph : public VNAudioUnit {
public:
    // Declares non-interleaved float stereo at the given rate; setCurrentPosition reads the rate
    // back from this format.
    explicit StaircaseGraph(double rate)
    {
        const StreamDescription format = VNSampleFormat::floatFormat(rate, 2);
        setOutputStreamFormat(&format);
    }
    // Depends only on the absolute frame, so any chunk can be checked on its own. For example,
    // frame 44100 gives 44100 % 1000 = 100, which is 0.1. The same expression is used when
    // checking, so exact float equality holds.
    static float left(uint64_t frame) { return float(frame % 1000) / 1000.0f; }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        // The pull is counted before the check, so failAtPull is 1-based: with 3, the third pull
        // fails. The default of -1 never matches. A failed pull neither fills the buffers nor
        // advances the position.
        if (++pulls == failAtPull)
            return -50;
        // A nonzero pause slows each pull so that a cancel can land while rendering is still under
        // way.
        std::this_thread::sleep_for(pause);
        // Holds only the most recent pull's size; the tests compare it to the expected chunk size.
        pullSize = frames;
        // Assumes the two separate channel buffers that the constructor's format describes.
        auto* l = static_cast<float*>(io->buffers[0].data);
        auto* r = static_cast<float*>(io->buffers[1].data);
        for (uint64_t i = 0; i < frames; ++i) {
            l[i] = left(position + i);
            r[i] = -0.5f;
        }
        // Advancing the position lets consecutive pulls continue the staircase; a later
        // setCurrentPosition or setTimelinePosition restarts it elsewhere.
        position += frames;
        return 0;
    }
    uint64_t position = 0;
    uint64_t pullSize = 0;
    int pulls = 0;
    int failAtPull = -1;
    std::chrono::microseconds pause { 0 };
};

class TestGraphSource : public KRRenderGraphSource {
public:
    // The rate is captured here and used by both graph builders, so this must run first; until
    // then the rate is 0.
    void prepareForSession(const KRSoundSession& session) override { rate = session.sampleRate(); }
    std::shared_ptr<VNAudioUnit> processingGraph() override
    {
        // A throw takes precedence over returning no graph.
        if (throws)
            throw std::runtime_error("graph refused");
        if (noGraph)
            return nullptr;
        // Kept so tests can read pullSize and can tell, from a null pointer, that processingGraph
        // was never called.
        graph = std::make_shared<StaircaseGraph>(rate);
        graph->failAtPull = failAtPull;
        graph->pause = pause;
        return graph;
    }
    void setCurrentPosition(double seconds, VNAudioUnit*) override
    {
        // Rounds to the nearest frame: 1.0 s at 44100 Hz gives 44100.5, which truncates to 44100.
        // This uses `graph`, so it needs processingGraph to have returned one.
        graph->position = uint64_t(seconds * graph->outputStreamFormat()->sampleRate + 0.5);
    }
    // With `splits`: a graph that may be split along the timeline, into as many graphs
    // as asked for (`failAtPull` on the second of them).
    uint64_t cycleFrames() const override { return splits ? kVNMaximumFramesPerSlice : 0; }
    // Recorded only, so tests can check how many graphs the renderer asked for; it stays 0 if this
    // is never called.
    void setTimelineGraphs(unsigned graphs) override { askedGraphs = graphs; }
    std::vector<std::shared_ptr<VNAudioUnit>> timelineGraphs() override
    {
        // A render that asked for fewer than two graphs, or a source without `splits`, gets no
        // timeline graphs.
        if (!splits || askedGraphs < 2)
            return {};
        std::vector<std::shared_ptr<VNAudioUnit>> roots;
        for (unsigned i = 0; i < askedGraphs; ++i) {
            auto part = std::make_shared<StaircaseGraph>(rate);
            // Only the second graph can fail, so the failure comes from one graph while the others
            // are still being pulled.
            part->failAtPull = i == 1 ? failAtPull : -1;
            part->pause = pause;
            // `parts` is never cleared, so the indexes in setTimelinePosition refer to the graphs
            // in the order they were built.
            parts.push_back(part);
            roots.push_back(part);
        }
        return roots;
    }
    void setTimelinePosition(size_t index, double seconds, uint64_t framesAfter) override
    {
        // The position is the rounded seconds times the rate, plus framesAfter. For example, 1.0 s
        // at 44100 Hz with framesAfter 65536 gives 109636.
        parts[index]->position = uint64_t(seconds * rate + 0.5) + framesAfter;
    }
    std::shared_ptr<StaircaseGraph> graph;
    std::vector<std::shared_ptr<StaircaseGraph>> parts;
    bool throws = false;
    bool noGraph = false;
    bool splits = false;
    unsigned askedGraphs = 0;
    // Copied into each graph as it is built, so it must be set before rendering starts.
    int failAtPull = -1;
    std::chrono::microseconds pause { 0 };
    // Zero until prepareForSession runs.
    uint32_t rate = 0;
};

// The file holds `frames` frames of the staircase graph's, from `firstFrame` on.
void expectStaircase(const fs::path& url, uint64_t frames, uint64_t firstFrame)
{
    // Decoded samples are interleaved, so a stereo file of `frames` frames holds twice that many
    // floats.
    const std::vector<float> samples = decodeSamples(url);
    ASSERT_EQ(samples.size(), frames * 2);
    // Mismatches are counted rather than asserted one by one, so a bad file reports a single
    // failure. The comparison is exact, so the file must hold the graph's floats unchanged; the
    // sessions used here default to 32-bit samples.
    size_t wrong = 0;
    for (uint64_t f = 0; f < frames; ++f)
        wrong += samples[f * 2] != StaircaseGraph::left(firstFrame + f) || samples[f * 2 + 1] != -0.5f;
    EXPECT_EQ(wrong, 0u);
}

// A session at `rate` with one music track whose segment covers `range`.
std::shared_ptr<KRSoundSession> sessionWithSegment(
    uint32_t rate, VNTimeRange range, double fadeIn = 0, int32_t sampleFormat = 32)
{
    auto session = std::make_shared<KRSoundSession>(rate, sampleFormat, "");
    const StreamDescription format = VNSampleFormat::floatFormat(rate, 2);
    auto track = KRSoundTrack::create(&format, 3);
    auto segment = std::make_shared<KRMusicSegment>();
    segment->setRange(range);
    segment->setFadeInInterval(fadeIn);
    track->addSegment(segment);
    session->addTrack(track);
    return session;
}

// Collects everything one completion reported, plus the number of completions, so the tests can
// prove the callback ran exactly once.
struct Outcome {
    int completions = 0;
    bool success = false;
    bool onMainThread = false;
    std::optional<Error> error;
};

Outcome render(const std::shared_ptr<KRSessionRenderer>& renderer)
{
    // The callback keeps its own reference to the outcome, so a completion arriving later still
    // writes to live memory.
    auto outcome = std::make_shared<Outcome>();
    renderer->render([outcome](bool success, std::optional<Error> error) {
        ++outcome->completions;
        outcome->success = success;
        outcome->error = std::move(error);
        outcome->onMainThread = MainRunLoop::isMainThread();
    });
    // Waits on the main thread for the first completion; the drain after it runs anything else
    // already queued, so a duplicate completion would show up in `completions`.
    EXPECT_TRUE(waitOnMain([&] { return outcome->completions > 0; }));
    MainRunLoop::main().drain();
    return *outcome;
}

std::shared_ptr<KRSessionRenderer> rendererFor(std::shared_ptr<KRSoundSession> session,
    std::shared_ptr<KRRenderGraphSource> source, const fs::path& url, uint32_t format = kAudioFileWAVEType)
{
    // Only sets up the renderer; nothing is pulled until render is called.
    auto renderer = KRSessionRenderer::create();
    renderer->setSession(std::move(session));
    renderer->setGraphSource(std::move(source));
    renderer->setUrl(url);
    renderer->setFormat(format);
    return renderer;
}

// Used to show that a render left no extra entry behind, by comparing counts taken before and
// after.
size_t entriesIn(const fs::path& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

} // namespace

// Output comes in whole chunks, so the file runs past the range to the end of its last chunk. For
// example, 10.0 s is 441,000 frames, and 431 × 1024 = 441,344, which is 344 frames beyond it.
TEST(KRSessionRenderer, RendersWholeChunksOfTheRangeWithEveryFrameInOrder)
{
    struct Case {
        std::string what;
        double fadeIn;
        VNTimeRange range; // location 2^63: unset, the whole session
        uint64_t chunk, frames, firstFrame;
    };
    const Case cases[] = {
        // 10.0 s at 44100 Hz: 431 chunks of 1024, or 862 of 512; both 441,344 frames.
        { "no fade", 0, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 1024, 441344, 0 },
        { "a fade", 0.5, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 512, 441344, 0 },
        // 2.0 s from 1.0 s: 87 chunks, starting at the range's first frame.
        { "a range", 0, { 1.0, 2.0 }, 1024, 89088, 44100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<TestGraphSource>();
        const fs::path url = TestSupport::home() / "render.wav";
        auto renderer = rendererFor(sessionWithSegment(44100, { 0, 10.0 }, c.fadeIn), source, url);
        renderer->setRange(c.range);
        const Outcome outcome = render(renderer);
        ASSERT_TRUE(outcome.success) << outcome.error->description;
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_TRUE(outcome.onMainThread);
        // Every pull is one whole chunk, so the last pull's size shows the chunk length that was
        // chosen: 512 with a fade, 1024 without.
        EXPECT_EQ(source->graph->pullSize, c.chunk);
        // Progress must end at exactly 1.0, not just near it.
        EXPECT_EQ(renderer->progress(), 1.0);

        EXPECT_EQ(probe(url, "stream=duration_ts")["duration_ts"], std::to_string(c.frames));
        expectStaircase(url, c.frames, c.firstFrame);
    }
}

TEST(KRSessionRenderer, WritesTheRequestedRateAndChannels)
{
    struct Case {
        uint32_t sampleRate, channels;
        std::string expectedRate, expectedChannels;
    };
    // A zero rate or channel count keeps the session's own, here 48000 Hz stereo.
    const Case cases[] = {
        { 0, 0, "48000", "2" },
        { 22050, 0, "22050", "2" },
        { 0, 1, "48000", "1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channels) + " ch");
        const fs::path url = TestSupport::home() / "render.aif";
        auto renderer = rendererFor(
            sessionWithSegment(48000, { 0, 1.0 }, 0, 24), std::make_shared<TestGraphSource>(), url, kAudioFileAIFFType);
        renderer->setSampleRate(c.sampleRate);
        renderer->setChannels(c.channels);
        ASSERT_TRUE(render(renderer).success);
        auto stream = probe(url, "stream=codec_name,sample_rate,channels");
        // A 24-bit session written to AIFF must come out as big-endian 24-bit PCM.
        EXPECT_EQ(stream["codec_name"], "pcm_s24be");
        EXPECT_EQ(stream["sample_rate"], c.expectedRate);
        EXPECT_EQ(stream["channels"], c.expectedChannels);
    }
}

TEST(KRSessionRenderer, RangeCoversEverySegmentAndTheTailWhenAsked)
{
    // The range always starts at 0: a segment from 1.0 s lasting 7.0 s gives 0 to 8.0 s. With the
    // tail turned on, 2.0 s more gives 10.0 s.
    auto session = sessionWithSegment(44100, { 1.0, 7.0 });
    EXPECT_EQ(KRSessionRenderer::rangeForSession(*session), (VNTimeRange { 0, 8.0 }));
    // This is shared state, so it is switched back off right after use to leave other tests with
    // the default.
    VNAudioSession::sharedInstance().setAudioTailOnExport(true);
    EXPECT_EQ(KRSessionRenderer::rangeForSession(*session), (VNTimeRange { 0, 10.0 }));
    VNAudioSession::sharedInstance().setAudioTailOnExport(false);

    // A segment asked to lie where no file can place it stops at the end of the longest
    // timeline a session holds, and so does the render.
    for (const double far : { 1e300, std::numeric_limits<double>::infinity() }) {
        auto runaway = sessionWithSegment(44100, { far, 1.0 });
        // A second, ordinary segment at 2.0 s is borrowed from another session's track, so the
        // session holds a reachable segment besides the runaway one.
        runaway->tracks()[0]->addSegment(sessionWithSegment(44100, { 2.0, 1.0 })->tracks()[0]->segments()[0]);
        // Both a huge finite start and infinity must be clamped to kMaxTimelineSeconds.
        EXPECT_EQ(
            KRSessionRenderer::rangeForSession(*runaway), (VNTimeRange { 0, KRSoundSession::kMaxTimelineSeconds }))
            << far;
    }

    // No segment: an empty range, an empty file, success.
    const fs::path url = TestSupport::home() / "empty.wav";
    // A 16-bit session written as WAVE must come out as little-endian 16-bit PCM even when it
    // holds no samples.
    auto empty = std::make_shared<KRSoundSession>(44100, 16, "");
    EXPECT_EQ(KRSessionRenderer::rangeForSession(*empty), (VNTimeRange { 0, 0 }));
    const Outcome outcome = render(rendererFor(empty, std::make_shared<TestGraphSource>(), url));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(probe(url, "stream=codec_name")["codec_name"], "pcm_s16le");
    EXPECT_TRUE(decodeSamples(url).empty());
}

// A long render of a graph that may be split is shared out in blocks between graphs
// placed at each block's start; the file holds every frame in order all the same. A
// render that resamples, or is one block long, stays on one graph.
TEST(KRSessionRenderer, ARenderSplitAlongTheTimelineWritesEveryFrameInOrder)
{
    // Worked numbers: 441,344 / 65,536 is about 6.7, so 7 blocks, the last holding 441,344 − 6 ×
    // 65,536 = 48,128 frames. So 8 threads ask for only 7 graphs. The 4.0 s range is 177,152
    // frames, or 3 blocks. The 1.0 s range is 45,056 frames, only one block, so it asks for no
    // split.
    struct Case {
        std::string what;
        unsigned threads;
        VNTimeRange range;
        uint32_t rate; // 0: the session's
        unsigned graphs; // asked for
        uint64_t frames, firstFrame;
        uint32_t format = kAudioFileWAVEType;
    };
    // Blocks are 16 cycles of 4096 frames: 441,344 frames make 7 blocks, the last short.
    const Case cases[] = {
        { "two threads", 2, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 0, 2, 441344, 0 },
        // Written from the blocks' floats, where a WAVE file's blocks come converted.
        { "an AIFF file", 3, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 0, 3, 441344, 0, kAudioFileAIFFType },
        { "more threads than blocks", 8, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 0, 7, 441344, 0 },
        { "a range", 3, { 1.0, 4.0 }, 0, 3, 177152, 44100 },
        { "one block", 8, { 1.0, 1.0 }, 0, 0, 45056, 44100 },
        { "a resampled render", 8, { KRSessionRenderer::kUnsetRangeLocation, 0 }, 48000, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<TestGraphSource>();
        source->splits = true;
        const fs::path url = TestSupport::home() / (c.format == kAudioFileWAVEType ? "split.wav" : "split.aif");
        auto renderer = rendererFor(sessionWithSegment(44100, { 0, 10.0 }), source, url, c.format);
        renderer->setRenderThreads(c.threads);
        renderer->setRange(c.range);
        renderer->setSampleRate(c.rate);
        const Outcome outcome = render(renderer);
        ASSERT_TRUE(outcome.success) << outcome.error->description;
        // Stays 0 when setTimelineGraphs was never called, which marks a render done on one graph.
        EXPECT_EQ(source->askedGraphs, c.graphs);
        EXPECT_EQ(renderer->progress(), 1.0);
        // A resampled render is not a staircase at the source rate, so its contents are not
        // checked.
        if (c.rate)
            continue;
        // A render done on one graph builds its graph through processingGraph; a split render
        // never does.
        EXPECT_EQ(source->graph != nullptr, c.graphs == 0);
        expectStaircase(url, c.frames, c.firstFrame);
    }
}

// A failed pull on one of the graphs, or a cancel, stops every graph of a split render:
// it completes once with the error, and the file at the target stays as it was.
TEST(KRSessionRenderer, ASplitRenderStopsAtAFailedPullOrACancel)
{
    // A known previous file sits at the target, so the test can see it was left byte-for-byte as
    // it was.
    const std::string previous(1000, 'p');
    for (const bool cancels : { false, true }) {
        SCOPED_TRACE(cancels);
        const fs::path url = TestSupport::home() / "split-stopped.wav";
        std::ofstream(url, std::ios::binary) << previous;
        auto source = std::make_shared<TestGraphSource>();
        source->splits = true;
        if (cancels)
            source->pause = std::chrono::milliseconds(1);
        else
            source->failAtPull = 20; // in the second graph's second block
        // 300 s at 22050 Hz is 6,615,000 frames, about 101 blocks, which keeps every graph busy
        // long enough to be stopped.
        auto renderer = rendererFor(sessionWithSegment(22050, { 0, 300.0 }, 0, 16), source, url);
        renderer->setRenderThreads(4);
        auto outcome = std::make_shared<Outcome>();
        renderer->render([outcome](bool success, std::optional<Error> error) {
            ++outcome->completions;
            outcome->success = success;
            outcome->error = std::move(error);
        });
        if (cancels) {
            // Waiting for some progress makes the cancel land during rendering rather than before
            // it.
            ASSERT_TRUE(waitOnMain([&] { return renderer->progress() > 0.0; }));
            renderer->cancel();
        }
        ASSERT_TRUE(waitOnMain([&] { return outcome->completions > 0; }));
        MainRunLoop::main().drain();
        // Four threads lead to four timeline graphs being asked for.
        EXPECT_EQ(source->askedGraphs, 4u);
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_FALSE(outcome->success);
        ASSERT_TRUE(outcome->error);
        // A cancel reports kRenderCancelledError in the Cocoa domain; a failed pull passes the
        // graph's own -50 status through in the OSStatus domain.
        EXPECT_EQ(outcome->error->domain, cancels ? kCocoaErrorDomain : kOSStatusErrorDomain);
        EXPECT_EQ(outcome->error->code, cancels ? kRenderCancelledError : -50);
        EXPECT_LT(renderer->progress(), 1.0);
        std::string kept;
        readWholeFile(url, kept);
        EXPECT_TRUE(kept == previous);
    }
}

TEST(KRSessionRenderer, FailuresCompleteOnceAndLeaveNoFile)
{
    struct Case {
        std::string what;
        std::function<void(TestGraphSource&)> arrange;
        uint32_t format;
        std::string domain;
        int code;
        bool withSource = true;
    };
    // Having no graph and having no graph source give the same error. An exception thrown by the
    // source comes back as an error rather than escaping the render.
    const Case cases[] = {
        { "no graph", [](TestGraphSource& s) { s.noGraph = true; }, kAudioFileWAVEType, kCocoaErrorDomain, 734 },
        { "no graph source", [](TestGraphSource&) {}, kAudioFileWAVEType, kCocoaErrorDomain, 734, false },
        { "a render error", [](TestGraphSource& s) { s.failAtPull = 3; }, kAudioFileWAVEType, kOSStatusErrorDomain,
            -50 },
        { "a render error before the MP3", [](TestGraphSource& s) { s.failAtPull = 3; }, kAudioFileMP3Type,
            kOSStatusErrorDomain, -50 },
        { "an unsupported type", [](TestGraphSource&) {}, fourCharCode("amrf"), kCocoaErrorDomain,
            kAudioFileWriterUnsupportedType },
        { "an exception", [](TestGraphSource& s) { s.throws = true; }, kAudioFileWAVEType, kCocoaErrorDomain, -5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<TestGraphSource>();
        c.arrange(*source);
        // The target has no extension, so the file type comes only from the format argument.
        const fs::path url = TestSupport::home() / "render";
        // Counted before rendering, so a leftover intermediate file in the private temporary
        // folder would show up after.
        const size_t temporaries = entriesIn(VNPrivateTemporaryFolder());
        const Outcome outcome = render(
            rendererFor(sessionWithSegment(44100, { 0, 1.0 }), c.withSource ? source : nullptr, url, c.format));
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_FALSE(outcome.success);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, c.domain);
        EXPECT_EQ(outcome.error->code, c.code);
        // A failed render must not create the target at all.
        EXPECT_FALSE(fs::exists(url));
        EXPECT_EQ(entriesIn(VNPrivateTemporaryFolder()), temporaries);
    }
}

TEST(KRSessionRenderer, CancelEndsTheWorkAndLeavesThePreviousFileAsItWas)
{
    struct Case {
        std::string what;
        uint32_t format;
        double cancelAbove; // the progress to wait for
        bool slowGraph; // a graph slow enough to be caught while rendering
    };
    const Case cases[] = {
        { "WAVE while rendering", kAudioFileWAVEType, 0.0, true },
        { "AAC while rendering", kAudioFileM4AType, 0.0, true },
        { "MP3 while rendering", kAudioFileMP3Type, 0.0, true },
        { "MP3 while encoding", kAudioFileMP3Type, 0.5, false },
    };
    const std::string previous(100'000, 'p');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so an entry count of 1 afterwards proves that only the
        // previous file is there.
        const fs::path folder = TestSupport::home() / ("cancel " + c.what);
        fs::create_directories(folder);
        const fs::path url = folder / "export";
        std::ofstream(url, std::ios::binary) << previous;
        const size_t temporaries = entriesIn(VNPrivateTemporaryFolder());
        auto source = std::make_shared<TestGraphSource>();
        if (c.slowGraph)
            source->pause = std::chrono::milliseconds(1);
        // Five minutes: far more than the wait below lets either step finish.
        auto renderer = rendererFor(sessionWithSegment(22050, { 0, 300.0 }, 0, 16), source, url, c.format);
        auto outcome = std::make_shared<Outcome>();
        renderer->render([outcome](bool success, std::optional<Error> error) {
            ++outcome->completions;
            outcome->success = success;
            outcome->error = std::move(error);
        });
        ASSERT_TRUE(waitOnMain([&] { return renderer->progress() > c.cancelAbove; }));
        renderer->cancel();
        // The cancelled state is visible at once, before the completion arrives.
        EXPECT_TRUE(renderer->isCancelled());
        ASSERT_TRUE(waitOnMain([&] { return outcome->completions > 0; }));
        MainRunLoop::main().drain();
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_FALSE(outcome->success);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain, kCocoaErrorDomain);
        EXPECT_EQ(outcome->error->code, kRenderCancelledError);
        EXPECT_LT(renderer->progress(), 1.0);
        std::string kept;
        readWholeFile(url, kept);
        EXPECT_TRUE(kept == previous);
        // No partial or temporary sibling file is left next to the kept export.
        EXPECT_EQ(entriesIn(folder), 1u);
        EXPECT_EQ(entriesIn(VNPrivateTemporaryFolder()), temporaries);
    }

    // Cancelled before it started: nothing is rendered.
    const fs::path url = TestSupport::home() / "never.wav";
    auto source = std::make_shared<TestGraphSource>();
    auto renderer = rendererFor(sessionWithSegment(44100, { 0, 1.0 }), source, url);
    // A cancel before render still completes once with the cancel error; the null graph shows that
    // processingGraph was never called.
    renderer->cancel();
    const Outcome outcome = render(renderer);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kRenderCancelledError);
    EXPECT_FALSE(source->graph);
    EXPECT_FALSE(fs::exists(url));
}

// The disk is asked first: a render it cannot hold never starts, whatever its range says.
TEST(KRSessionRenderer, ARenderTheDiskCannotHoldIsRefusedBeforeItStarts)
{
    const fs::path url = TestSupport::home() / "long.wav";
    // Worked size: 86,400 s × 384,000 Hz × 2 channels × 4 bytes = 265,420,800,000 bytes, the 265
    // GB below.
    constexpr double kDay = KRSoundSession::kMaxTimelineSeconds;
    // A day of 384 kHz float stereo: 265 GB.
    struct statvfs info;
    ASSERT_EQ(::statvfs(TestSupport::home().c_str(), &info), 0);
    // The test only means something on a disk too small for that size, so it is skipped otherwise.
    if (double(info.f_bavail) * double(info.f_frsize) > kDay * 384000 * 2 * 4)
        GTEST_SKIP() << "this disk holds a day of 384 kHz float stereo";
    // The second range is huge, to show the space check still refuses it rather than overflowing
    // or passing.
    for (const VNTimeRange range : { VNTimeRange { 0, kDay }, VNTimeRange { 0, 1e300 } }) {
        auto source = std::make_shared<TestGraphSource>();
        auto renderer = rendererFor(sessionWithSegment(384000, { 0, kDay }), source, url);
        renderer->setRange(range);
        const Outcome outcome = render(renderer);
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_FALSE(outcome.success);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, kPOSIXErrorDomain);
        EXPECT_EQ(outcome.error->code, ENOSPC);
        // The error message must state the space in MB.
        EXPECT_NE(outcome.error->description.find("MB"), std::string::npos) << outcome.error->description;
        EXPECT_FALSE(source->graph) << "no graph was built";
        EXPECT_FALSE(fs::exists(url));
    }
}

TEST(KRSessionRenderer, RendersOnceEvenWhenAskedAgain)
{
    const fs::path url = TestSupport::home() / "render.wav";
    auto renderer = rendererFor(sessionWithSegment(44100, { 0, 0.5 }), std::make_shared<TestGraphSource>(), url);
    EXPECT_TRUE(render(renderer).success);
    std::atomic<int> again { 0 };
    renderer->render([&](bool, std::optional<Error>) { ++again; });
    // The wait is expected to time out: a second render call on a finished renderer never calls
    // back.
    EXPECT_FALSE(waitOnMain([&] { return again > 0; }, 0.5));
    EXPECT_EQ(again, 0);
}

TEST(KRSessionRenderer, EncodesMP3FromTheRenderAndLeavesNoIntermediateFile)
{
    // A 96 kHz, 24-bit session, so the MP3 output must differ from the session in both rate and
    // sample format.
    auto session = sessionWithSegment(96000, { 0, 2.0 }, 0, 24);
    session->setTitle("Demo \u00e9t\u00e9");
    session->setAuthor("Ann");
    const fs::path url = TestSupport::home() / "render";
    const size_t temporaries = entriesIn(VNPrivateTemporaryFolder());
    const Outcome outcome = render(rendererFor(session, std::make_shared<TestGraphSource>(), url, kAudioFileMP3Type));
    ASSERT_TRUE(outcome.success) << outcome.error->description;
    EXPECT_EQ(outcome.completions, 1);
    auto stream = probe(url, "stream=codec_name,sample_rate,channels,bit_rate:format_tags=title,artist,comment");
    EXPECT_EQ(stream["codec_name"], "mp3");
    EXPECT_EQ(stream["sample_rate"], "48000"); // a 96 kHz session
    EXPECT_EQ(stream["channels"], "2");
    // The MP3 is written at a constant 192,000 bit/s.
    EXPECT_EQ(stream["bit_rate"], "192000");
    EXPECT_EQ(stream["TAG:title"], "Demo \u00e9t\u00e9");
    EXPECT_EQ(stream["TAG:artist"], "Ann");
    EXPECT_EQ(stream["TAG:comment"], "Generated with Tessaro2 by Vornak Inc.");
    // The intermediate file the MP3 is encoded from must be gone afterwards.
    EXPECT_EQ(entriesIn(VNPrivateTemporaryFolder()), temporaries);
}

// Renders 30 s of float stereo over a previous export under a file size limit of 256 KiB;
// exits 0 when the render failed with the system's error, left the previous file as it
// was and no file of its own, in the folder or in the private temporary folder.
[[noreturn]] void renderIntoAFullDisk(const fs::path& url, uint32_t format)
{
    // The previous file, 100,000 bytes, is written before the limit is set, so it stays under the
    // 262,144-byte cap.
    const std::string previous(100'000, 'p');
    std::ofstream(url, std::ios::binary) << previous;
    const size_t temporaries = entriesIn(VNPrivateTemporaryFolder());
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    // 256 KiB is 262,144 bytes, while 30 s of 44,100 Hz float stereo is 10,584,000 bytes, so the
    // render is bound to hit the limit.
    limit.rlim_cur = limit.rlim_max = 256 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    const Outcome outcome
        = render(rendererFor(sessionWithSegment(44100, { 0, 30.0 }), std::make_shared<TestGraphSource>(), url, format));
    std::string kept;
    readWholeFile(url, kept);
    const bool untouched
        = kept == previous && entriesIn(url.parent_path()) == 1 && entriesIn(VNPrivateTemporaryFolder()) == temporaries;
    // Printed so that a failing child shows which error it got; the empty matcher in EXPECT_EXIT
    // ignores this output.
    std::fprintf(stderr, "%s %d %s\n", outcome.error ? outcome.error->domain.c_str() : "-",
        outcome.error ? outcome.error->code : 0, untouched ? "untouched" : "changed");
    const bool expected = !outcome.success && outcome.error && outcome.error->domain == kPOSIXErrorDomain
        && outcome.error->code == EFBIG && untouched;
    // The exit code is the only result the parent process sees.
    std::exit(expected ? 0 : 1);
}

TEST(KRSessionRendererDeathTest, AFullDiskEndsTheRenderWithTheSystemErrorAndLeavesThePreviousFile)
{
    // The file size limit stands in for a full disk, in a child process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe death-test style runs the child as a fresh process, so the file size limit
    // and the ignored signal stay in the child. Each format gets its own folder so the child's
    // entry count sees only its own target.
    for (const auto& [name, format] : { std::pair { "render.wav", kAudioFileWAVEType },
             std::pair { "render.m4a", kAudioFileM4AType }, std::pair { "render.mp3", kAudioFileMP3Type } }) {
        SCOPED_TRACE(name);
        const fs::path folder = TestSupport::home() / (std::string("out-") + name);
        fs::create_directories(folder);
        EXPECT_EXIT(renderIntoAFullDisk(folder / name, format), ::testing::ExitedWithCode(0), "");
    }
}
