#include "KRAudioTrackAudioUnit.h"

#include "KRSoundTrack.h"
#include "Log.h"
#include "RealTimeThread.h"
#include "VNMemoryMappedFile.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

KRAudioTrackAudioUnit::KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRTrackAudioUnit(std::move(track))
    , m_kind(VNSampleFormat::kindOf(*outputStreamFormat()))
{
}

bool KRAudioTrackAudioUnit::attach(const std::shared_ptr<VNAudioUnit>&)
{
    logLine("KRAudioTrackAudioUnit can't have provider");
    return false;
}

void KRAudioTrackAudioUnit::setOutputStreamFormat(const StreamDescription* format)
{
    KRTrackAudioUnit::setOutputStreamFormat(format);
    m_kind = VNSampleFormat::kindOf(*outputStreamFormat());
}

bool KRAudioTrackAudioUnit::initialize()
{
    if (!initialized()) {
        const StreamDescription& format = *outputStreamFormat();
        m_cache = std::make_unique<KRSegmentReadCache>(
            track(), format.channelsPerFrame, format.bytesPerFrame, sampleRate());
    }
    return KRTrackAudioUnit::initialize();
}

void KRAudioTrackAudioUnit::uninitialize()
{
    KRTrackAudioUnit::uninitialize();
    m_cache.reset();
}

void KRAudioTrackAudioUnit::readAheadOfSeek(double seconds) noexcept
{
    if (m_cache)
        m_cache->readAheadOf(int64_t(KRWholeFrames(seconds * sampleRate())));
}

bool KRAudioTrackAudioUnit::start()
{
    if (!KRTrackAudioUnit::start())
        return false;
    m_hasCurrent = false;
    m_readFrame = 0;
    // The helper reads ahead of the first position while the device starts.
    readAheadOfSeek(currentPosition());
    return true;
}

void KRAudioTrackAudioUnit::stop()
{
    KRTrackAudioUnit::stop();
    m_segments.release();
    m_spans.of = nullptr;
}

VNStatus KRAudioTrackAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    const uint32_t channels = std::min(ioData->numberBuffers, AudioBufferList::kMaxBuffers);
    const bool any = play(frames, 0, channels, [&](uint32_t c, uint64_t at, const uint8_t* source, uint64_t count) {
        uint8_t* out = static_cast<uint8_t*>(ioData->buffers[c].data) + at * bytesPerFrame;
        if (source)
            std::memcpy(out, source, count * bytesPerFrame);
        else
            std::memset(out, 0, count * bytesPerFrame);
    });
    if (any)
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}

bool KRAudioTrackAudioUnit::renderFloat(unsigned channel, float* out, uint64_t frames) noexcept
{
    const VNSampleKind kind = m_kind;
    return play(frames, channel, channel + 1, [&](uint32_t, uint64_t at, const uint8_t* source, uint64_t count) {
        if (source)
            VNSampleFormat::toFloat(kind, source, 1, out + at, count);
        else
            std::fill(out + at, out + at + count, 0.0f);
    });
}

template <class Emit>
bool KRAudioTrackAudioUnit::play(uint64_t frames, uint32_t first, uint32_t channels, Emit&& emit) noexcept
{
    beginCycle();
    const double rate = sampleRate();
    const int64_t cycleStart = int64_t(m_clock->cycleFrame());
    if (m_segments.refresh(track()->segmentsPublisher()) || m_spans.of != m_segments.get())
        m_spans.fill(m_segments.get(), rate);
    const KRTrackSnapshot* snapshot = m_segments.get();
    channels = std::min(channels, AudioBufferList::kMaxBuffers);
    m_streaming = m_cache && RealTimeThread::isCurrent();
    m_missedThisCycle = false;

    bool any = false;
    Span last {};
    int64_t readFrame = 0;
    if (snapshot && frames > 0) {
        forEachOwner(m_spans, *snapshot, rate, cycleStart, cycleStart + int64_t(frames),
            [&](const Span& owner, int64_t from, int64_t to) {
                if (!owner.segment && from == cycleStart && to == cycleStart + int64_t(frames))
                    return; // no segment in this cycle: silence
                any = true;
                if (owner.segment) {
                    readFrame
                        = copySamples(*owner.segment, owner.start, first, channels, cycleStart, from, to, emit);
                    last = owner;
                } else {
                    for (uint32_t c = first; c < channels; ++c)
                        emit(c, uint64_t(from - cycleStart), nullptr, uint64_t(to - from));
                }
            });
    }
    if (m_streaming)
        m_cache->playFrom(cycleStart + int64_t(frames), snapshot, m_missedThisCycle);
    // Audio the cache does not read comes in as mapped pages.
    if (any && last.segment
        && (!m_streaming
            || !KRSegmentReadCache::fileHolding(*last.segment, 0, last.segment->buffers.buffers[0].data)))
        prefetch(*last.segment, readFrame);
    endCycle(frames);
    return any;
}

void KRAudioTrackAudioUnit::prefetch(const KRSegmentSnapshot& segment, int64_t readFrame) noexcept
{
    const Playing playing { segment.buffers.buffers[0].data, segment.buffers.buffers[0].dataByteSize,
        segment.range.location, segment.range.duration, segment.phase };
    // Another segment, or the loop started over: its stretch ahead is asked for anew.
    if (!m_hasCurrent || !(playing == m_current) || readFrame < m_readFrame) {
        m_current = playing;
        m_hasCurrent = true;
        m_nextPrefetch = INT64_MIN;
        m_prefetchedAhead = false;
    }
    m_readFrame = readFrame;
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    if (readFrame < m_nextPrefetch || readFrame < 0)
        return;
    const uint64_t at = uint64_t(readFrame) * bytesPerFrame;
    const AudioBuffer& first = segment.buffers.buffers[0];
    if (first.dataByteSize <= at || first.dataByteSize - at <= KRSegmentPrefetcher::kTrigger)
        return;
    // The stretch ahead was asked for at the last step but for its newest part.
    const uint64_t skip = m_prefetchedAhead ? KRSegmentPrefetcher::kReadAhead - KRSegmentPrefetcher::kTrigger : 0;
    for (uint32_t c = 0; c < segment.buffers.numberBuffers && c < segment.files.size(); ++c) {
        const auto& file = segment.files[c];
        const auto* data = static_cast<const uint8_t*>(segment.buffers.buffers[c].data);
        if (!file || data < file->bytes() || data >= file->bytes() + file->length())
            continue;
        const uint64_t position = uint64_t(data - file->bytes()) + at;
        m_prefetch.request(file, position + skip, KRSegmentPrefetcher::kReadAhead - skip, position);
    }
    m_prefetchedAhead = true;
    m_nextPrefetch = readFrame + int64_t(KRSegmentPrefetcher::kTrigger / bytesPerFrame);
}

int64_t KRAudioTrackAudioUnit::sourceFrames(
    const KRSegmentSnapshot& segment, uint32_t channels, uint32_t bytesPerFrame) noexcept
{
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    uint32_t sourceBytes = UINT32_MAX;
    for (uint32_t c = 0; c < std::min(channels, sourceChannels); ++c)
        sourceBytes = std::min(sourceBytes, segment.buffers.buffers[c].dataByteSize);
    return sourceChannels ? int64_t(sourceBytes / std::max(bytesPerFrame, 1u)) : 0;
}

template <class Emit>
int64_t KRAudioTrackAudioUnit::copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, uint32_t first,
    uint32_t channels, int64_t cycleStart, int64_t from, int64_t to, Emit& emit) noexcept
{
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    const int64_t length = sourceFrames(segment, channels, bytesPerFrame);
    const int64_t phaseFrames = int64_t(std::llround(segment.phase * sampleRate()));

    // Samples are always copied, never handed out as pointers into the mapping: a
    // consumer (a demux line) may read such a pointer after this cycle's snapshot was
    // let go, when a segment removed meanwhile may already be unmapped.
    return forEachSourceRun(length, phaseFrames, segmentStart, from, to,
        [&](int64_t frame, int64_t count) {
            for (uint32_t c = first; c < channels; ++c)
                emit(c, uint64_t(frame - cycleStart), nullptr, uint64_t(count));
        },
        [&](int64_t frame, int64_t count, int64_t at) {
            for (uint32_t c = first; c < channels; ++c) {
                if (c >= sourceChannels) {
                    emit(c, uint64_t(frame - cycleStart), nullptr, uint64_t(count));
                    continue;
                }
                const uint8_t* source
                    = static_cast<const uint8_t*>(segment.buffers.buffers[c].data) + uint64_t(at) * bytesPerFrame;
                if (m_streaming)
                    emitStreamed(segment, c, source, uint64_t(frame - cycleStart), uint64_t(count), emit);
                else
                    emit(c, uint64_t(frame - cycleStart), source, uint64_t(count));
            }
        });
}

template <class Emit>
void KRAudioTrackAudioUnit::emitStreamed(const KRSegmentSnapshot& segment, uint32_t channel, const uint8_t* source,
    uint64_t at, uint64_t count, Emit& emit) noexcept
{
    const std::shared_ptr<VNMemoryMappedFile>* holder = KRSegmentReadCache::fileHolding(segment, channel, source);
    if (!holder) { // audio held in memory, or in a file the cache does not read
        emit(channel, at, source, count);
        return;
    }
    const VNMemoryMappedFile& file = **holder;
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    uint64_t offset = uint64_t(source - file.bytes());
    while (count > 0) {
        const uint8_t* bytes = nullptr;
        uint64_t available = 0;
        KRSegmentReadCache::Block* block = m_cache->take(channel, file, offset, bytes, available);
        if (!block)
            break;
        const uint64_t whole = std::min(count, available / bytesPerFrame);
        if (whole > 0) {
            emit(channel, at, bytes, whole);
            m_cache->giveBack(block);
        } else {
            // A frame across two blocks: put together from both.
            uint8_t frame[16];
            m_cache->giveBack(block);
            if (bytesPerFrame > sizeof frame || !m_cache->copy(channel, file, offset, bytesPerFrame, frame))
                break;
            emit(channel, at, frame, 1);
        }
        const uint64_t done = std::max<uint64_t>(whole, 1);
        at += done;
        count -= done;
        offset += done * bytesPerFrame;
    }
    if (count == 0)
        return;
    // Not read ahead yet (a start, a jump, a helper behind): from the mapping, as
    // without the cache.
    emit(channel, at, file.bytes() + offset, count);
    m_cache->countMissed(count);
    m_missedThisCycle = true;
}
