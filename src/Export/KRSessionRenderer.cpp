#include "KRSessionRenderer.h"

#include "AudioFileWriter.h"
#include "KRSoundSession.h"
#include "Localization.h"
#include "Log.h"
#include "MP3Encoder.h"
#include "MainRunLoop.h"
#include "ThreadName.h"
#include "VNAudioSession.h"
#include "VNConverterAudioUnit.h"
#include "VNDiskSpace.h"
#include "VNRenderPool.h"
#include "VNTemporaryFileURL.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kAudioTailSeconds = 2.0;
constexpr int kCocoaNoGraph = 734;
constexpr int kCocoaException = -5;
// The cycles of a block of a render split along the timeline: enough work per block that
// handing blocks out and writing them in order costs little beside it.
constexpr uint64_t kCyclesPerBlock = 16;

Error cancelledError() { return Error::cocoa(kRenderCancelledError, "The export was cancelled"); }

// Stops and uninitialises the converter whichever way the render ends.
struct ConverterRun {
    std::shared_ptr<VNConverterAudioUnit> converter;
    void end()
    {
        if (converter) {
            converter->stop();
            converter->uninitialize();
            converter.reset();
        }
    }
    ~ConverterRun() { end(); }
};

// Passes the graph's audio through and keeps its first failed result: the converter
// above turns a failed pull into silence, and a render must not end as a success then.
class RenderStatusProbe : public VNAudioUnit {
public:
    explicit RenderStatusProbe(const std::shared_ptr<VNAudioUnit>& graph)
    {
        setOutputStreamFormat(graph->outputStreamFormat());
        attach(graph);
    }
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
    {
        const VNStatus status = m_provider->render(ioData, frames, timestamp, flags);
        if (status != 0 && failure == 0)
            failure = status;
        return status;
    }
    VNStatus failure = 0; // the render thread's only
};

} // namespace

// One graph of the render behind its converter to the render's format.
struct KRSessionRenderer::GraphPull {
    ConverterRun run;
    std::shared_ptr<RenderStatusProbe> probe;

    GraphPull(const std::shared_ptr<VNAudioUnit>& graph, const StreamDescription& format)
        : run { std::make_shared<VNConverterAudioUnit>() }
        , probe(std::make_shared<RenderStatusProbe>(graph))
    {
        run.converter->setOutputStreamFormat(&format);
        run.converter->attach(probe);
        run.converter->initialize();
        run.converter->start();
    }

    // Renders `count` frames into `planes`, one per channel (zeros where the graph only
    // flags silence); the graph's first failure, else 0.
    VNStatus pull(const std::vector<float*>& planes, uint64_t count, uint64_t sampleTime) noexcept
    {
        AudioBufferList list;
        list.numberBuffers = uint32_t(planes.size());
        for (uint32_t c = 0; c < list.numberBuffers; ++c)
            list.buffers[c] = { 1, uint32_t(count * sizeof(float)), planes[c] };
        AudioTimeStamp timestamp;
        timestamp.sampleTime = double(sampleTime);
        timestamp.flags = kAudioTimeStampSampleTimeValid;
        uint32_t flags = 0;
        VNStatus status = VNAudioUnit::pull(*run.converter, &list, count, &timestamp, &flags);
        if (status == 0)
            status = probe->failure;
        if (status != 0)
            return status;
        // A unit may leave its audio in memory of its own, or only flag silence.
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        for (uint32_t c = 0; c < list.numberBuffers; ++c) {
            const auto* data = static_cast<const float*>(list.buffers[c].data);
            if (silent || !data)
                std::fill(planes[c], planes[c] + count, 0.0f);
            else if (data != planes[c])
                std::copy(data, data + count, planes[c]);
        }
        return 0;
    }
};

namespace {

// Refuses a render whose file (and, for MP3, the whole render encoded from) the disk
// cannot hold, before a byte is written: the estimate is the uncompressed render, which
// no format here exceeds by more than its headers. Some room is left to the system.
std::optional<Error> diskRoomProblem(
    const fs::path& url, uint32_t format, double seconds, uint32_t rate, uint32_t channels, int32_t sampleFormat)
{
    constexpr uint64_t kHeadroom = uint64_t(64) << 20;
    const uint32_t bytesPerSample = sampleFormat == 8 ? 1 : sampleFormat == 16 ? 2 : sampleFormat == 24 ? 3 : 4;
    const double bytes = std::ceil(std::max(seconds, 0.0) * rate) * channels * bytesPerSample;
    const uint64_t estimate = bytes >= 1.8e19 ? UINT64_MAX : uint64_t(bytes);
    std::vector<std::pair<fs::path, uint64_t>> needs { { url.parent_path(), estimate } };
    if (format == kAudioFileMP3Type)
        needs = { { VNPrivateTemporaryFolder(), estimate },
            { url.parent_path(), uint64_t(std::max(seconds, 0.0) * 24000) + (uint64_t(1) << 20) } };
    for (const auto& [folder, need] : needs) {
        const std::optional<uint64_t> room = VNFreeBytes(folder);
        if (room && (*room < kHeadroom || need > *room - kHeadroom))
            return Error::posix(ENOSPC,
                formatString(localized("The disk has room for %llu MB, but the render needs about %llu MB.").c_str(),
                    (unsigned long long)(*room >> 20), (unsigned long long)(need >> 20)));
    }
    return std::nullopt;
}

// A range no longer than the longest timeline (plus the tail), however it was given.
VNTimeRange boundedRange(VNTimeRange range, double tail)
{
    constexpr double kMax = KRSoundSession::kMaxTimelineSeconds;
    const double location = std::isfinite(range.location) ? std::clamp(range.location, -kMax, kMax) : 0.0;
    const double duration = std::isfinite(range.duration) ? std::clamp(range.duration, 0.0, kMax + tail) : 0.0;
    return { location, duration };
}

double audioTail() { return VNAudioSession::sharedInstance().audioTailOnExport() ? kAudioTailSeconds : 0.0; }

} // namespace

std::shared_ptr<KRSessionRenderer> KRSessionRenderer::create()
{
    return std::shared_ptr<KRSessionRenderer>(new KRSessionRenderer);
}

KRSessionRenderer::KRSessionRenderer() = default;

VNTimeRange KRSessionRenderer::rangeForSession(const KRSoundSession& session)
{
    const double tail = audioTail();
    double end = 0;
    for (const auto& track : session.tracks())
        for (const auto& segment : track->segments())
            if (const double segmentEnd = segment->range().end(); std::isfinite(segmentEnd))
                end = std::max(end, std::min(segmentEnd, KRSoundSession::kMaxTimelineSeconds) + tail);
    return { 0, end };
}

bool KRSessionRenderer::isFadingUsed(const KRSoundSession& session)
{
    for (const auto& track : session.tracks())
        for (const auto& segment : track->segments())
            if (segment->fadeInInterval() > 0 || segment->fadeOutInterval() > 0)
                return true;
    return false;
}

void KRSessionRenderer::render(Completion completion)
{
    if (m_renderThread)
        return;
    m_renderThread = true;
    if (m_range.location == kUnsetRangeLocation)
        m_range = m_session ? rangeForSession(*m_session) : VNTimeRange {};
    m_range = boundedRange(m_range, audioTail());
    if (m_channels == 0)
        m_channels = 2;
    if (m_sampleRate == 0 && m_session)
        m_sampleRate = m_session->sampleRate();
    if (m_session) {
        if (std::optional<Error> full
            = diskRoomProblem(m_url, m_format, m_range.duration, m_sampleRate, m_channels, m_session->sampleFormat())) {
            m_completion = std::move(completion);
            return callCompletion(false, std::move(full));
        }
    }
    // Read here, on the main thread that owns the session, for the thread body.
    if (m_session) {
        m_chunkFrames = isFadingUsed(*m_session) ? 512 : 1024;
        m_title = m_session->title();
        m_author = m_session->author();
    }
    if (!m_graphSource) {
        m_completion = std::move(completion);
        return callCompletion(false, Error::cocoa(kCocoaNoGraph, "The renderer was given no graph to render with"));
    }
    const unsigned threads = m_renderThreads ? m_renderThreads : VNRenderPool::defaultThreads();
    m_threads = threads;
    m_graphSource->setRenderThreads(threads);
    // Split along the timeline only where the converter passes the graph's frames through
    // as they come (a resampler carries state from frame to frame) and there are blocks
    // to share.
    if (m_session && threads > 1 && m_sampleRate == m_session->sampleRate()) {
        const uint64_t blocks = (framesToRender() + kCyclesPerBlock * kVNMaximumFramesPerSlice - 1)
            / (kCyclesPerBlock * kVNMaximumFramesPerSlice);
        m_graphSource->setTimelineGraphs(blocks > 1 ? unsigned(std::min<uint64_t>(threads, blocks)) : 0);
    }
    if (m_session && !m_cancelled)
        m_graphSource->prepareForSession(*m_session);
    m_completion = std::move(completion);
    if (std::optional<Error> refused = m_graphSource->preparationError(); refused && !m_cancelled)
        return callCompletion(false, std::move(refused));
    std::thread([self = shared_from_this()] {
        nameCurrentThread("KRSessionRender");
        self->renderThread();
    }).detach();
}

void KRSessionRenderer::cancel()
{
    m_cancelled = true;
    std::lock_guard lock(m_encoderLock);
    if (m_encoder)
        m_encoder->cancel();
}

void KRSessionRenderer::callCompletion(bool success, std::optional<Error> error)
{
    if (success)
        m_progress = 1.0;
    if (!m_completion)
        return;
    MainRunLoop::main().dispatchAsync(
        [self = shared_from_this(), success, error = std::move(error)] { self->m_completion(success, error); });
}

void KRSessionRenderer::renderThread()
{
    try {
        // An MP3 is encoded from a whole render kept in the private temporary folder, so
        // the user's file is only ever replaced by a finished MP3.
        fs::path wave = m_url;
        if (m_format == kAudioFileMP3Type) {
            wave = VNTemporaryFileURL();
            if (wave.empty())
                return callCompletion(false, Error::posix(EACCES, "no temporary folder"));
            wave += ".wav";
        }
        auto outcome = renderIntoFile(wave);
        if (outcome)
            callCompletion(outcome->first, std::move(outcome->second));
        m_finishedWriter.reset(); // the file it replaced is freed after the completion
        if (!outcome)
            convertFileAtURLToMP3(wave);
    } catch (const std::exception& exception) {
        callCompletion(false, Error::cocoa(kCocoaException, exception.what()));
    }
}

uint64_t KRSessionRenderer::framesToRender() const
{
    const uint64_t chunk = m_chunkFrames;
    const double end = m_range.end();
    uint64_t total = 0;
    while (m_range.location + double(total) / m_sampleRate < end)
        total += chunk;
    return total;
}

std::optional<std::pair<bool, std::optional<Error>>> KRSessionRenderer::renderIntoFile(const fs::path& url)
{
    using Outcome = std::pair<bool, std::optional<Error>>;
    if (m_cancelled)
        return Outcome { false, cancelledError() };
    std::vector<std::shared_ptr<VNAudioUnit>> graphs;
    if (m_session && m_graphSource) {
        graphs = m_graphSource->timelineGraphs();
        if (graphs.empty())
            graphs.push_back(m_graphSource->processingGraph());
    }
    if (graphs.empty() || std::find(graphs.begin(), graphs.end(), nullptr) != graphs.end())
        return Outcome { false, Error::cocoa(kCocoaNoGraph, "") };

    StreamDescription format = *graphs.front()->outputStreamFormat();
    format.sampleRate = m_sampleRate;
    format.channelsPerFrame = m_channels;
    std::vector<std::unique_ptr<GraphPull>> pulls;
    for (const auto& graph : graphs)
        pulls.push_back(std::make_unique<GraphPull>(graph, format));

    Error error;
    std::unique_ptr<AudioFileWriter> writer
        = AudioFileWriter::create(url, m_format, m_sampleRate, m_channels, m_session->sampleFormat(), &error);
    if (!writer)
        return Outcome { false, error };

    const uint64_t total = framesToRender();
    // The graph renders in cycles as long as it renders to the same samples: a cycle is
    // where the threads of a render meet, and what a graph of plain tracks does in one
    // chunk is too little to pay for that.
    const uint64_t cycle = std::clamp<uint64_t>(m_graphSource->cycleFrames(), m_chunkFrames, kVNMaximumFramesPerSlice);
    // The render's share of the work; an MP3's encoding is the rest.
    const double share = m_format == kAudioFileMP3Type ? 0.5 : 1.0;
    const double totalFrames = std::max(1.0, m_range.duration * m_sampleRate);
    std::optional<Error> renderError;
    // One graph on several threads: the file is written beside its render, one block
    // behind it.
    if (pulls.size() > 1 || (m_threads > 1 && total > kCyclesPerBlock * cycle)) {
        renderError = renderAlongTimeline(pulls, *writer, total, cycle, share, totalFrames);
    } else {
        std::vector<std::vector<float>> storage(m_channels, std::vector<float>(cycle));
        std::vector<float*> planes(m_channels);
        for (uint32_t c = 0; c < m_channels; ++c)
            planes[c] = storage[c].data();
        m_graphSource->setCurrentPosition(m_range.location, pulls.front()->run.converter.get());
        for (uint64_t frames = 0; frames < total;) {
            if (m_cancelled) {
                renderError = cancelledError();
                break;
            }
            m_progress = share * std::min(1.0, double(frames) / totalFrames);
            const uint64_t count = std::min(cycle, total - frames);
            if (const VNStatus status = pulls.front()->pull(planes, count, frames); status != 0) {
                renderError = Error { kOSStatusErrorDomain, status, "rendering failed" };
                break;
            }
            if (!writer->append(planes.data(), uint32_t(count), &error)) {
                renderError = error;
                break;
            }
            frames += count;
        }
    }
    pulls.clear();
    if (renderError) {
        writer.reset(); // its unfinished file goes; a file at the target stays as it was
        return Outcome { false, renderError };
    }
    if (!writer->finish(&error))
        return Outcome { false, error };
    m_finishedWriter = std::move(writer);
    if (m_format != kAudioFileMP3Type)
        return Outcome { true, std::nullopt };
    return std::nullopt;
}

std::optional<Error> KRSessionRenderer::renderAlongTimeline(std::vector<std::unique_ptr<GraphPull>>& pulls,
    AudioFileWriter& writer, uint64_t total, uint64_t cycle, double share, double totalFrames)
{
    // Every block starts a whole number of cycles into the range, so each graph meets
    // the cycle boundaries the single graph meets, and renders the same samples there.
    const uint64_t blockFrames = kCyclesPerBlock * cycle;
    const uint64_t blocks = (total + blockFrames - 1) / blockFrames;
    // One graph renders every block in turn from where it was put once; the writing
    // thread converts, which is what it has to do beside it.
    const bool oneGraph = pulls.size() == 1;
    if (oneGraph)
        m_graphSource->setCurrentPosition(m_range.location, pulls.front()->run.converter.get());
    // Where the file's samples can be made apart from writing them, each graph's thread
    // converts what it renders: converting is as much work as a graph of plain tracks
    // renders, and on the writing thread it was what the others waited for.
    const size_t encodedBytes = oneGraph ? 0 : writer.encodedFrameBytes();
    // A ring of blocks: a graph that gets this far ahead of the writer waits. Its memory
    // is one allocation, left for the graphs to write first: zeroing and freeing it in
    // pieces cost more than a tenth of a one-thread render. A block holds its frames
    // converted, or one plane of floats per channel.
    struct Slot {
        std::vector<float*> planes;
        uint8_t* bytes = nullptr;
        uint64_t block = UINT64_MAX; // the block the slot holds, once rendered
    };
    std::vector<Slot> slots(2 * pulls.size());
    const std::unique_ptr<float[]> ring(new float[slots.size() * m_channels * blockFrames]);
    for (size_t s = 0; s < slots.size(); ++s) {
        float* const start = ring.get() + s * m_channels * blockFrames;
        slots[s].bytes = reinterpret_cast<uint8_t*>(start);
        for (uint32_t c = 0; c < m_channels; ++c)
            slots[s].planes.push_back(start + c * blockFrames);
    }

    std::mutex lock;
    std::condition_variable changed;
    uint64_t claimed = 0; // blocks handed out
    uint64_t written = 0; // blocks in the file
    bool stopped = false;
    uint64_t failedBlock = UINT64_MAX;
    VNStatus failure = 0;

    auto renderBlocks = [&](size_t graph) {
        std::vector<float*> planes(m_channels);
        // A cycle rendered to be converted stays in this thread's cache.
        std::vector<float> cycleStorage(encodedBytes ? m_channels * cycle : 0);
        std::vector<const float*> rendered(m_channels);
        for (uint32_t c = 0; encodedBytes && c < m_channels; ++c)
            rendered[c] = planes[c] = cycleStorage.data() + c * cycle;
        for (;;) {
            uint64_t block;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stopped || claimed >= blocks || claimed < written + slots.size(); });
                if (stopped || claimed >= blocks)
                    return;
                block = claimed++;
            }
            Slot& slot = slots[block % slots.size()];
            const uint64_t from = block * blockFrames, to = std::min(total, from + blockFrames);
            if (!oneGraph)
                m_graphSource->setTimelinePosition(graph, m_range.location, from);
            VNStatus status = 0;
            bool cancelled = false;
            for (uint64_t frames = from; frames < to && status == 0;) {
                cancelled = m_cancelled;
                if (cancelled)
                    break;
                const uint64_t count = std::min(cycle, to - frames);
                for (uint32_t c = 0; !encodedBytes && c < m_channels; ++c)
                    planes[c] = slot.planes[c] + (frames - from);
                status = pulls[graph]->pull(planes, count, frames);
                if (encodedBytes && status == 0)
                    writer.encode(rendered.data(), count, slot.bytes + (frames - from) * encodedBytes);
                frames += count;
            }
            {
                std::lock_guard guard(lock);
                if (status != 0 && block < failedBlock) {
                    failedBlock = block;
                    failure = status;
                }
                if (status != 0 || cancelled)
                    stopped = true;
                else
                    slot.block = block;
            }
            changed.notify_all();
        }
    };

    // Stops the workers and joins them however the writing below ends.
    struct Workers {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& stopped;
        std::vector<std::thread> threads;
        ~Workers()
        {
            {
                std::lock_guard guard(lock);
                stopped = true;
            }
            changed.notify_all();
            for (std::thread& thread : threads)
                thread.join();
        }
    };
    std::optional<Error> writeError;
    {
        Workers workers { lock, changed, stopped, {} };
        for (size_t graph = 0; graph < pulls.size(); ++graph)
            workers.threads.emplace_back([&renderBlocks, graph] {
                nameCurrentThread("KRRenderBlocks");
                renderBlocks(graph);
            });

        // This thread writes the blocks in order as they are done.
        Error error;
        std::vector<const float*> planes(m_channels);
        for (uint64_t block = 0; block < blocks && !writeError; ++block) {
            Slot& slot = slots[block % slots.size()];
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stopped || slot.block == block; });
                if (slot.block != block)
                    break;
            }
            if (m_cancelled) {
                writeError = cancelledError();
                break;
            }
            // Appended cycle by cycle, as a single graph's render appends them.
            const uint64_t from = block * blockFrames, to = std::min(total, from + blockFrames);
            if (encodedBytes && !writer.appendEncoded(slot.bytes, to - from, &error))
                writeError = error;
            for (uint64_t frames = from; !encodedBytes && frames < to && !writeError;) {
                const uint64_t count = std::min(cycle, to - frames);
                for (uint32_t c = 0; c < m_channels; ++c)
                    planes[c] = slot.planes[c] + (frames - from);
                if (!writer.append(planes.data(), uint32_t(count), &error))
                    writeError = error;
                frames += count;
            }
            m_progress = share * std::min(1.0, double(to) / totalFrames);
            {
                std::lock_guard guard(lock);
                slot.block = UINT64_MAX;
                written = block + 1;
            }
            changed.notify_all();
        }
    } // the workers are joined here
    if (writeError)
        return writeError;
    if (failedBlock != UINT64_MAX)
        return Error { kOSStatusErrorDomain, failure, "rendering failed" };
    if (written < blocks)
        return cancelledError();
    return std::nullopt;
}

void KRSessionRenderer::convertFileAtURLToMP3(const fs::path& temporary)
{
    std::shared_ptr<MP3Encoder> encoder = MP3Encoder::encoder();
    if (!encoder) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return callCompletion(false, Error::posix(ENOMEM, "Error while opening the output file"));
    }
    encoder->setSourceURL(temporary);
    encoder->setDestinationURL(m_url);
    encoder->setTitle(m_title);
    encoder->setArtist(m_author);
    encoder->setComment(formatString(localized("Generated with %s by Vornak Inc.").c_str(), kProductName));
    // Under the lock, so that a cancel either finds the encoder or is seen here.
    std::lock_guard lock(m_encoderLock);
    if (m_cancelled) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return callCompletion(false, cancelledError());
    }
    m_encoder = encoder;
    encoder->encodeWithProgress(
        [self = shared_from_this()](float encoded) { self->m_progress = 0.5 + 0.5 * double(encoded); },
        [self = shared_from_this(), temporary](std::optional<Error> error) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            {
                std::lock_guard guard(self->m_encoderLock);
                self->m_encoder.reset();
            }
            if (error && self->m_cancelled)
                error = cancelledError();
            self->callCompletion(!error, std::move(error));
        });
}
