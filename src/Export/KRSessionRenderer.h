#pragma once

// One offline render of a session into one audio file: the session's offline graph,
// behind a converter to the requested rate and channel count, pulled chunk by chunk on a
// thread of its own ("KRSessionRender") into an audio file writer. 'MPG3' writes a WAVE
// file first and encodes it with the MP3 encoder.
//
// Chunks are 512 frames when any segment fades, 1024 otherwise; the file holds whole
// chunks, the first count that reaches the end of the range (10.0 s at 44100 Hz:
// 441,344 frames). The graph is pulled in cycles of several chunks where it renders the
// same samples so (the source's cycleFrames): fewer, longer cycles for its threads.
// Such a graph renders a long range split along the timeline when the render runs on
// several threads and keeps the session's rate: blocks of 16 cycles, each rendered by
// one of several graphs of the session on a thread of its own, placed where the single
// graph would stand, and written in order; the file is the same whatever the count.
//
// Configure on the main thread, then call render() once; a second call is ignored and
// never completes. The renderer keeps itself alive until its completion has run, once,
// on the main queue. The offline graph is built for this render alone.
//
// While it runs, progress() tells how much is done and cancel() stops it: the thread
// looks at the cancel before every cycle (a few milliseconds of work), the MP3 encoder
// before every block, so the work stops well within 100 ms. A cancelled render completes
// with failure and kRenderCancelledError, leaves no file of its own anywhere, and a file
// that was at `url` before stays as it was (the file is written beside the target and
// put in its place only when whole).
//
// Failures and what stays at `url`:
//   no graph                              734 (Cocoa)           nothing written
//   a kit the graph cannot read           734, saying which     nothing
//   the writer cannot be created          the writer's error    nothing
//   a render result other than 0          OSStatus domain       removed
//   the writer fails while appending      the writer's error    removed
//   finishing the file fails              the writer's error    kept
//   moving the WAVE file for MP3 fails    the move's error      the WAVE file at url
//   the MP3 encoder fails                 the encoder's error   neither file
//   an exception in the thread body       -5 (Cocoa)            kept
//   cancelled                             3072 (Cocoa)          removed

#include "Error.h"
#include "VNTimeRange.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AudioFileWriter;
class KRModel;
class MP3Encoder;
class KRRunningGraph;
class KRSoundSession;
class KRUnitRegistry;
class VNAudioUnit;

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// A render stopped by cancel(): Cocoa domain, this code (cancelled by the user).
inline constexpr int kRenderCancelledError = 3072;

// What the renderer asks of the graph factory. The default source is the session graph
// factory; tests give their own.
class KRRenderGraphSource {
public:
    virtual ~KRRenderGraphSource() = default;
    // Main thread, in render(): what the source reads of the session and the
    // application it reads here, so that the render's thread touches neither.
    virtual void prepareForSession(const KRSoundSession&) { }
    // Main thread, before prepareForSession: the threads the graph may render on.
    virtual void setRenderThreads(unsigned threads) { (void)threads; }
    // The renderer's thread from here on.
    // The root of the offline graph of the session prepared (float, non-interleaved, 2
    // channels, the session's rate); null when none can be built.
    virtual std::shared_ptr<VNAudioUnit> processingGraph() = 0;
    // Main thread, after prepareForSession: why no graph should render the session (a
    // track's instrument cannot read its kit, and the file would hold silence for it);
    // none when it may.
    virtual std::optional<Error> preparationError() const { return std::nullopt; }
    virtual void setCurrentPosition(double seconds, VNAudioUnit* graph) = 0;
    // The longest cycle the graph renders the same samples in as in shorter ones (up to
    // kVNMaximumFramesPerSlice); 0: the renderer's chunk.
    virtual uint64_t cycleFrames() const { return 0; }

    // A render split along the timeline: several graphs of the same session, each on one
    // thread, each rendering blocks of the range where a single graph would render them.
    // Main thread, before prepareForSession: how many such graphs the render would use
    // (0 or 1: none).
    virtual void setTimelineGraphs(unsigned graphs) { (void)graphs; }
    // The renderer's thread: the roots of those graphs (as processingGraph's); empty when
    // the source made one graph only (none asked for, or cycleFrames() is 0: a graph
    // that keeps state from cycle to cycle cannot start in the middle of the range).
    virtual std::vector<std::shared_ptr<VNAudioUnit>> timelineGraphs() { return {}; }
    // Any of the renderer's threads, for its own graph: puts timeline graph `index` where
    // a render that began at `seconds` stands after `framesAfter` frames.
    virtual void setTimelinePosition(size_t index, double seconds, uint64_t framesAfter)
    {
        (void)index, (void)seconds, (void)framesAfter;
    }
};

class KRSessionRenderer : public std::enable_shared_from_this<KRSessionRenderer> {
public:
    using Completion = std::function<void(bool success, std::optional<Error> error)>;

    // The location of a range left unset: the whole session is rendered.
    static constexpr double kUnsetRangeLocation = 9223372036854775808.0; // 2^63

    static std::shared_ptr<KRSessionRenderer> create();

    const std::shared_ptr<KRSoundSession>& session() const { return m_session; }
    void setSession(std::shared_ptr<KRSoundSession> session) { m_session = std::move(session); }
    const std::filesystem::path& url() const { return m_url; }
    void setUrl(std::filesystem::path url) { m_url = std::move(url); }
    // Hz; 0: the session's rate.
    uint32_t sampleRate() const { return m_sampleRate; }
    void setSampleRate(uint32_t rate) { m_sampleRate = rate; }
    // 0: two.
    uint32_t channels() const { return m_channels; }
    void setChannels(uint32_t channels) { m_channels = channels; }
    // A four-character file type code of AudioFileWriter ('WAVE', 'MPG3', 'AIFF', ...).
    uint32_t format() const { return m_format; }
    void setFormat(uint32_t format) { m_format = format; }
    VNTimeRange range() const { return m_range; }
    void setRange(VNTimeRange range) { m_range = range; }

    // The threads the graph renders on; 0 (the default): TESSARO2_RENDER_THREADS when
    // set, else every processor. The file is the same whatever the count.
    unsigned renderThreads() const { return m_renderThreads; }
    void setRenderThreads(unsigned threads) { m_renderThreads = threads; }
    // Where the graph comes from (before render; a render without one fails): for a
    // session's export, a KRFactoryRenderGraphSource of the model the session plays in.
    void setGraphSource(std::shared_ptr<KRRenderGraphSource> source) { m_graphSource = std::move(source); }

    // Main thread. Starts the render and returns at once.
    void render(Completion completion);
    // Any thread, any time. Stops the render (see above); a render that has already
    // written its file is not undone, and a cancel before render() makes render()
    // complete with the cancel at once.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // Any thread: the share of the work done, 0 to 1. The rendered share of the range;
    // for an MP3 the render is the first half and the encoding the second. 1 once the
    // file is in place.
    double progress() const { return m_progress.load(); }

    // 0 to the latest end of any segment (2.0 s later with "audioTailOnExport").
    static VNTimeRange rangeForSession(const KRSoundSession& session);
    // Whether any segment fades in or out.
    static bool isFadingUsed(const KRSoundSession& session);

private:
    KRSessionRenderer();
    void renderThread();
    // The frames the file holds: whole chunks, the first count that reaches the range's end.
    uint64_t framesToRender() const;
    // Renders into `url`; the outcome when it ends there (no post-processing to run).
    std::optional<std::pair<bool, std::optional<Error>>> renderIntoFile(const std::filesystem::path& url);
    struct GraphPull;
    // Renders `total` frames in blocks, one graph of `pulls` per thread, and appends the
    // blocks to `writer` in order; the error that stopped it.
    std::optional<Error> renderAlongTimeline(std::vector<std::unique_ptr<GraphPull>>& pulls, AudioFileWriter& writer,
        uint64_t total, uint64_t cycle, double share, double totalFrames);
    // Encodes `temporary` (a render of its own, removed afterwards) into the MP3 at m_url.
    void convertFileAtURLToMP3(const std::filesystem::path& temporary);
    void callCompletion(bool success, std::optional<Error> error);

    std::shared_ptr<KRSoundSession> m_session;
    std::filesystem::path m_url;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
    uint32_t m_format = 0;
    unsigned m_renderThreads = 0;
    VNTimeRange m_range { kUnsetRangeLocation, 0 };
    std::shared_ptr<KRRenderGraphSource> m_graphSource;

    bool m_renderThread = false; // set by the first render(), never cleared
    std::atomic<bool> m_cancelled { false };
    std::atomic<double> m_progress { 0.0 };
    // The MP3 step's encoder while it runs, for cancel().
    std::mutex m_encoderLock;
    std::shared_ptr<MP3Encoder> m_encoder;
    Completion m_completion;
    // The render thread's: the writer of the finished file, let go once the completion
    // is posted, so that freeing the file it replaced is not what the user waits for.
    std::unique_ptr<AudioFileWriter> m_finishedWriter;
    // Read on the main thread by render(), for the thread body.
    unsigned m_threads = 1;
    uint64_t m_chunkFrames = 1024;
    std::optional<std::string> m_title;
    std::optional<std::string> m_author;
};

// The renderer's graph source over the session graph: a running graph of the render's
// own (offline, never the one the transport plays) with units of its own made of a
// model's registries. It is built, initialised and given the session's parameters on
// the main thread when the render starts (the session and the registries are the main
// thread's); the render's thread only renders it.
class KRFactoryRenderGraphSource : public KRRenderGraphSource {
public:
    explicit KRFactoryRenderGraphSource(KRModel& model);
    ~KRFactoryRenderGraphSource() override;
    // A session whose graph cannot read what a unit was given (a kit) is not rendered:
    // live playback goes on without it, a file must not.
    void prepareForSession(const KRSoundSession& session) override;
    std::optional<Error> preparationError() const override { return m_error; }
    void setRenderThreads(unsigned threads) override { m_renderThreads = threads; }
    std::shared_ptr<VNAudioUnit> processingGraph() override;
    void setCurrentPosition(double seconds, VNAudioUnit* graph) override;
    // The graph's (KRRunningGraph::longestEquivalentCycle).
    uint64_t cycleFrames() const override;
    void setTimelineGraphs(unsigned graphs) override { m_timelineGraphs = graphs; }
    std::vector<std::shared_ptr<VNAudioUnit>> timelineGraphs() override;
    void setTimelinePosition(size_t index, double seconds, uint64_t framesAfter) override;

private:
    const KRUnitRegistry& m_registry;
    unsigned m_renderThreads = 1;
    unsigned m_timelineGraphs = 0;
    // The first is processingGraph's; more only for a render split along the timeline.
    std::vector<std::shared_ptr<KRRunningGraph>> m_graphs;
    std::optional<Error> m_error;
};
