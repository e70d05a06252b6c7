#include "KRAudioTrackAudioUnit.h"

#include "KRSoundTrack.h"
#include "Log.h"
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

bool KRAudioTrackAudioUnit::start()
{
    if (!KRTrackAudioUnit::start())
        return false;
    m_hasCurrent = false;
    m_readFrame = 0;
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
    const bool any = play(frames, channels, [&](uint32_t c, uint64_t at, const uint8_t* source, uint64_t count) {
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
    const uint32_t channels = channel + 1;
    return play(frames, channels, [&](uint32_t c, uint64_t at, const uint8_t* source, uint64_t count) {
        if (c != channel)
            return;
        if (source)
            VNSampleFormat::toFloat(kind, source, 1, out + at, count);
        else
            std::fill(out + at, out + at + count, 0.0f);
    });
}

template <class Emit> bool KRAudioTrackAudioUnit::play(uint64_t frames, uint32_t channels, Emit&& emit) noexcept
{
    beginCycle();
    const double rate = sampleRate();
    const int64_t cycleStart = int64_t(m_clock->cycleFrame());
    if (m_segments.refresh(track()->segmentsPublisher()) || m_spans.of != m_segments.get())
        m_spans.fill(m_segments.get(), rate);
    const KRTrackSnapshot* snapshot = m_segments.get();
    channels = std::min(channels, AudioBufferList::kMaxBuffers);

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
                    readFrame = copySamples(*owner.segment, owner.start, channels, cycleStart, from, to, emit);
                    last = owner;
                } else {
                    for (uint32_t c = 0; c < channels; ++c)
                        emit(c, uint64_t(from - cycleStart), nullptr, uint64_t(to - from));
                }
            });
    }
    if (any && last.segment)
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

template <class Emit>
int64_t KRAudioTrackAudioUnit::copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, uint32_t channels,
    int64_t cycleStart, int64_t from, int64_t to, Emit& emit) noexcept
{
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    uint32_t sourceBytes = UINT32_MAX;
    for (uint32_t c = 0; c < std::min(channels, sourceChannels); ++c)
        sourceBytes = std::min(sourceBytes, segment.buffers.buffers[c].dataByteSize);
    const int64_t length = sourceChannels ? int64_t(sourceBytes / bytesPerFrame) : 0;
    const int64_t phaseFrames = int64_t(std::llround(segment.phase * sampleRate()));

    auto zero = [&](int64_t frame, int64_t count) {
        for (uint32_t c = 0; c < channels; ++c)
            emit(c, uint64_t(frame - cycleStart), nullptr, uint64_t(count));
    };

    // Samples are always copied, never handed out as pointers into the mapping: a
    // consumer (a demux line) may read such a pointer after this cycle's snapshot was
    // let go, when a segment removed meanwhile may already be unmapped.
    int64_t source = from - segmentStart + phaseFrames;
    for (int64_t frame = from; frame < to;) {
        if (source < 0) { // before the source's first frame
            const int64_t count = std::min(to - frame, -source);
            zero(frame, count);
            frame += count;
            source += count;
            continue;
        }
        if (length == 0) {
            zero(frame, to - frame);
            source += to - frame;
            break;
        }
        // Past the audio's end the audio loops while the segment's range lasts.
        const int64_t at = source % length;
        const int64_t count = std::min(to - frame, length - at);
        for (uint32_t c = 0; c < channels; ++c)
            emit(c, uint64_t(frame - cycleStart),
                c < sourceChannels
                    ? static_cast<const uint8_t*>(segment.buffers.buffers[c].data) + uint64_t(at) * bytesPerFrame
                    : nullptr,
                uint64_t(count));
        frame += count;
        source = at + count;
    }
    return source;
}
