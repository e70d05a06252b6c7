#include "KRSessionRenderer.h"

#include "AudioFileWriter.h"
#include "KRSoundSession.h"
#include "Localization.h"
#include "Log.h"
#include "MP3Encoder.h"
#include "MainRunLoop.h"
#include "VNAudioSession.h"
#include "VNConverterAudioUnit.h"
#include "VNDiskSpace.h"
#include "VNRenderPool.h"
#include "VNTemporaryFileURL.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kAudioTailSeconds = 2.0;
constexpr int kCocoaNoGraph = 734;
constexpr int kCocoaException = -5;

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

bool KRSessionRenderer::isFeddingUsed(const KRSoundSession& session)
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
        m_chunkFrames = isFeddingUsed(*m_session) ? 512 : 1024;
        m_title = m_session->title();
        m_author = m_session->author();
    }
    if (!m_graphSource)
        m_graphSource = KRDefaultRenderGraphSource();
    m_graphSource->setRenderThreads(m_renderThreads ? m_renderThreads : VNRenderPool::defaultThreads());
    if (m_session && !m_cancelled)
        m_graphSource->prepareForSession(*m_session);
    m_completion = std::move(completion);
    std::thread([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "KRSessionRender"); // the system allows 15 characters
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
        if (auto outcome = renderIntoFile(wave))
            callCompletion(outcome->first, std::move(outcome->second));
        else
            convertFileAtURLToMP3(wave);
    } catch (const std::exception& exception) {
        callCompletion(false, Error::cocoa(kCocoaException, exception.what()));
    }
}

std::optional<std::pair<bool, std::optional<Error>>> KRSessionRenderer::renderIntoFile(const fs::path& url)
{
    using Outcome = std::pair<bool, std::optional<Error>>;
    if (m_cancelled)
        return Outcome { false, cancelledError() };
    std::shared_ptr<VNAudioUnit> graph = m_session && m_graphSource ? m_graphSource->processingGraph() : nullptr;
    if (!graph)
        return Outcome { false, Error::cocoa(kCocoaNoGraph, "") };

    StreamDescription format = *graph->outputStreamFormat();
    format.sampleRate = m_sampleRate;
    format.channelsPerFrame = m_channels;
    ConverterRun run { std::make_shared<VNConverterAudioUnit>() };
    run.converter->setOutputStreamFormat(&format);
    auto probe = std::make_shared<RenderStatusProbe>(graph);
    run.converter->attach(probe);
    run.converter->initialize();
    run.converter->start();

    Error error;
    std::unique_ptr<AudioFileWriter> writer
        = AudioFileWriter::create(url, m_format, m_sampleRate, m_channels, m_session->sampleFormat(), &error);
    if (!writer)
        return Outcome { false, error };

    // The file holds whole chunks: the first count that reaches the end of the range.
    const uint64_t chunk = m_chunkFrames;
    const double end = m_range.end();
    uint64_t total = 0;
    while (m_range.location + double(total) / m_sampleRate < end)
        total += chunk;
    // The graph renders in cycles as long as it renders to the same samples: a cycle is
    // where the threads of a render meet, and what a graph of plain tracks does in one
    // chunk is too little to pay for that.
    const uint64_t cycle = std::clamp<uint64_t>(m_graphSource->cycleFrames(), chunk, kVNMaximumFramesPerSlice);
    std::vector<std::vector<float>> storage(m_channels, std::vector<float>(cycle));
    const std::vector<float> silence(cycle, 0.0f);
    std::vector<const float*> planes(m_channels);

    m_graphSource->setCurrentPosition(m_range.location, run.converter.get());
    // The render's share of the work; an MP3's encoding is the rest.
    const double share = m_format == kAudioFileMP3Type ? 0.5 : 1.0;
    const double totalFrames = std::max(1.0, m_range.duration * m_sampleRate);
    std::optional<Error> renderError;
    for (uint64_t frames = 0; frames < total;) {
        if (m_cancelled) {
            renderError = cancelledError();
            break;
        }
        m_progress = share * std::min(1.0, double(frames) / totalFrames);
        const uint64_t count = std::min(cycle, total - frames);
        AudioBufferList list;
        list.numberBuffers = m_channels;
        for (uint32_t c = 0; c < m_channels; ++c)
            list.buffers[c] = { 1, uint32_t(count * sizeof(float)), storage[c].data() };
        AudioTimeStamp timestamp;
        timestamp.sampleTime = double(frames);
        timestamp.flags = kAudioTimeStampSampleTimeValid;
        uint32_t flags = 0;
        VNStatus status = VNAudioUnit::pull(*run.converter, &list, count, &timestamp, &flags);
        if (status == 0)
            status = probe->failure;
        if (status != 0) {
            renderError = Error { kOSStatusErrorDomain, status, "rendering failed" };
            break;
        }
        // A unit may leave its audio in memory of its own, or only flag silence.
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        for (uint32_t c = 0; c < m_channels; ++c)
            planes[c] = silent || !list.buffers[c].data ? silence.data() : static_cast<float*>(list.buffers[c].data);
        if (!writer->append(planes.data(), uint32_t(count), &error)) {
            renderError = error;
            break;
        }
        frames += count;
    }
    run.end();
    if (renderError) {
        writer.reset(); // its unfinished file goes; a file at the target stays as it was
        return Outcome { false, renderError };
    }
    if (!writer->finish(&error))
        return Outcome { false, error };
    if (m_format != kAudioFileMP3Type)
        return Outcome { true, std::nullopt };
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
    encoder->setComment(localized("Generated with Tessaro2 by Vornak Inc."));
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
