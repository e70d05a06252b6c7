/*
 * Plays a track's audio segments into a device's buffers (render) or into one float channel for a
 * mixer (renderFloat), through one per-cycle walk, play, that hands each piece to an emit
 * callback. A cycle that stays inside the Run the last cycle found reads straight from it.
 * Otherwise it walks the owning spans and emits each through copySamples. Bytes reach emit from
 * the read cache on a real-time thread (emitStreamed), from per-channel scratch offline
 * (readOffline), or as mapped in place. After the cycle, prefetch asks the helper for pages ahead.
 * The snapshot, spans and runs are kept across cycles and are let go of in stop. playOffline must
 * come before initialize, which makes either the scratch or the cache.
 */
#include "KRAudioTrackAudioUnit.h"

#include "KRSoundTrack.h"
#include "Log.h"
#include "RealTimeThread.h"
#include "VNMemoryMappedFile.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/uio.h>

// The byte count is held at least 1, so the divisions by it in prefetch, emitStreamed and pacing
// never divide by zero.
KRAudioTrackAudioUnit::KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRTrackAudioUnit(std::move(track))
    , m_kind(VNSampleFormat::kindOf(*outputStreamFormat()))
    , m_bytesPerFrame(std::max(outputStreamFormat()->bytesPerFrame, 1u))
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
    // Re-derived only after the base call, since both are read from the format it stores.
    m_kind = VNSampleFormat::kindOf(*outputStreamFormat());
    m_bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
}

void KRAudioTrackAudioUnit::setClock(std::shared_ptr<KRTransportClock> clock)
{
    KRTrackAudioUnit::setClock(std::move(clock));
    // Null while this unit drives its own clock, so steadySamples then always declines and every
    // cycle goes through play.
    m_sharedClock = drivesClock() ? nullptr : m_clock.get();
}

bool KRAudioTrackAudioUnit::initialize()
{
    // Offline, each channel's scratch holds one maximum slice; larger reads fall back to the
    // mapping in readOffline. No cache is made offline. Neither branch runs again while
    // initialized.
    if (!initialized() && m_offline) {
        for (std::vector<uint8_t>& scratch : m_readScratch)
            scratch.resize(kVNMaximumFramesPerSlice * m_bytesPerFrame);
    } else if (!initialized()) {
        const StreamDescription& format = *outputStreamFormat();
        m_cache = std::make_unique<KRSegmentReadCache>(
            track(), format.channelsPerFrame, format.bytesPerFrame, sampleRate());
        m_prefetch.setRate(sampleRate());
    }
    return KRTrackAudioUnit::initialize();
}

void KRAudioTrackAudioUnit::uninitialize()
{
    KRTrackAudioUnit::uninitialize();
    // Reset after the base's uninitialize; readCache answers null from here on.
    m_cache.reset();
}

void KRAudioTrackAudioUnit::readAheadOfSeek(double seconds) noexcept
{
    // Whole frames at the unit's rate: 2.5 s at 48000 Hz asks for frame 120000. Does nothing
    // without a cache (offline, or not initialized).
    if (m_cache)
        m_cache->readAheadOf(int64_t(KRWholeFrames(seconds * sampleRate())));
}

bool KRAudioTrackAudioUnit::start()
{
    if (!KRTrackAudioUnit::start())
        return false;
    // Clearing m_hasCurrent makes the first prefetch treat its segment as new and ask for its
    // stretch from scratch.
    m_hasCurrent = false;
    m_readFrame = 0;
    m_seekSeen = kNoSeekSeen; // the first cycle gets to where it starts
    // The helper reads ahead of the first position while the device starts.
    readAheadOfSeek(currentPosition());
    return true;
}

void KRAudioTrackAudioUnit::keepSegmentsAsTheyAre()
{
    m_keepsSegments = true;
    // Takes a snapshot now. Later refreshes in play are passed m_keepsSegments, so they keep it.
    m_segments.refresh(track()->segmentsPublisher());
}

void KRAudioTrackAudioUnit::playOffline() { m_offline = true; }

const uint8_t* KRAudioTrackAudioUnit::readOffline(
    const KRSegmentSnapshot& segment, uint32_t channel, const uint8_t* source, uint64_t frames) const noexcept
{
    const std::shared_ptr<VNMemoryMappedFile>* holder = KRSegmentReadCache::fileHolding(segment, channel, source);
    const uint64_t bytes = frames * m_bytesPerFrame;
    // Only channels 0 and 1 have scratch. A read larger than it, or a file the cache doesn't read,
    // plays the mapped bytes instead. For example, 512 frames of 8 bytes need 4096 bytes of
    // scratch.
    if (!holder || channel >= 2 || bytes > m_readScratch[channel].size())
        return source;
    const VNMemoryMappedFile& file = **holder;
    iovec part { m_readScratch[channel].data(), bytes };
    // The file offset is the source's distance from the mapping's base.
    return file.read(uint64_t(source - file.bytes()), &part, 1) ? m_readScratch[channel].data() : source;
}

void KRAudioTrackAudioUnit::stop()
{
    KRTrackAudioUnit::stop();
    // Tells the helper nothing is wanted and marks the pace cleared, so the next cycle starts
    // unpaced.
    m_prefetch.paceAt(0, KRSegmentPrefetcher::Pace::kNowhere);
    m_prefetchPaced = false;
    if (m_cache)
        m_cache->stopped();
    // Clearing the spans' and runs' snapshot pointers makes the first cycle after a restart refill
    // the spans and walk the segments.
    m_segments.release();
    m_spans.of = nullptr;
    for (Run& run : m_runs)
        run.of = nullptr;
}

VNStatus KRAudioTrackAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    const uint32_t bytesPerFrame = m_bytesPerFrame;
    const uint32_t channels = std::min(ioData->numberBuffers, AudioBufferList::kMaxBuffers);
    const bool any = play(frames, 0, channels, [&](uint32_t c, uint64_t at, const uint8_t* source, uint64_t count) {
        // Each piece lands `at` frames into its channel's buffer.
        uint8_t* out = static_cast<uint8_t*>(ioData->buffers[c].data) + at * bytesPerFrame;
        if (source) {
            std::memcpy(out, source, count * bytesPerFrame);
            // Silencing works on the copy, never on the segment's own bytes.
            if (m_silencing)
                VNSampleFormat::silenceCorrupt(m_kind, out, count);
        } else {
            std::memset(out, 0, count * bytesPerFrame);
        }
    });
    // The silence flag is set only when play emitted nothing.
    if (any)
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}

const void* KRAudioTrackAudioUnit::steadySamples(unsigned channel, uint64_t frames, VNSampleKind& kind) const noexcept
{
    const KRTransportClock* clock = m_sharedClock;
    // Only two runs exist, and only a shared clock gives the cycle's frame outside play.
    if (channel >= 2 || !clock)
        return nullptr;
    const Run& run = m_runs[channel];
    const int64_t from = int64_t(clock->cycleFrame());
    const int64_t to = from + int64_t(frames);
    // A corrupt segment is refused, because its bytes would skip the silencing that emitters
    // apply.
    if (!run.holds(m_segments.get(), clock->seekGeneration(), from, to) || !m_segments.holdsCurrent()
        || run.segment->silencesCorrupt)
        return nullptr;
    // The helper is asked again once the read frame reaches m_nextPrefetch (by all but
    // an offline player): that cycle goes the whole way.
    const int64_t at = run.source + (from - run.from);
    // With a cache on the real-time thread, bytes must come through emitStreamed, never from the
    // mapping.
    if ((!m_offline && at + int64_t(frames) >= m_nextPrefetch) || (m_cache && RealTimeThread::isCurrent()))
        return nullptr;
    kind = m_kind;
    const uint8_t* samples = run.samplesAt(channel, from, m_bytesPerFrame);
    return m_offline && samples ? readOffline(*run.segment, channel, samples, frames) : samples;
}

bool KRAudioTrackAudioUnit::renderFloat(unsigned channel, float* out, uint64_t frames) noexcept
{
    VNSampleKind steadyKind;
    if (const void* samples = steadySamples(channel, frames, steadyKind)) {
        VNSampleFormat::toFloat(steadyKind, samples, 1, out, frames);
        return true;
    }
    const VNSampleKind kind = m_kind;
    // Playing [channel, channel + 1) picks m_runs[channel], the same run steadySamples reads.
    return play(frames, channel, channel + 1, [&](uint32_t, uint64_t at, const uint8_t* source, uint64_t count) {
        if (source) {
            VNSampleFormat::toFloat(kind, source, 1, out + at, count);
            // Converted first, then silenced, so the float overload of silenceCorrupt is used.
            if (m_silencing)
                VNSampleFormat::silenceCorrupt(out + at, count);
        } else
            std::fill(out + at, out + at + count, 0.0f);
    });
}

template <class Emit>
bool KRAudioTrackAudioUnit::play(uint64_t frames, uint32_t first, uint32_t channels, Emit&& emit) noexcept
{
    beginCycle();
    const double rate = sampleRate();
    const int64_t cycleStart = int64_t(m_clock->cycleFrame());
    const int64_t cycleEnd = cycleStart + int64_t(frames);
    // Runs are dropped whenever spans are rebuilt. A new snapshot may reuse an old one's address,
    // which would otherwise match `of`.
    if (m_segments.refresh(track()->segmentsPublisher(), m_keepsSegments) || m_spans.of != m_segments.get()) {
        m_spans.fill(m_segments.get(), rate);
        // A run belongs to the snapshot it was found in; another may come to its address.
        for (Run& run : m_runs)
            run.of = nullptr;
    }
    const KRTrackSnapshot* snapshot = m_segments.get();
    channels = std::min(channels, AudioBufferList::kMaxBuffers);
    // Streaming needs both a cache and the device's real-time thread; any other caller reads
    // mapped or offline bytes.
    m_streaming = m_cache && RealTimeThread::isCurrent();
    m_missedThisCycle = false;
    // A new seek generation tells the cache once that the position jumped to cycleStart.
    if (m_cache && m_clock->seekGeneration() != m_seekSeen) {
        m_seekSeen = m_clock->seekGeneration();
        m_cache->reachedJumps(cycleStart);
    }

    bool any = false;
    Span last {};
    int64_t readFrame = 0;
    // The run is chosen by how many channels are asked for: 1 uses m_runs[0], 2 uses m_runs[1].
    // Other counts keep no run.
    Run* run = channels >= 1 && channels <= 2 ? &m_runs[channels - 1] : nullptr;
    if (run && frames > 0 && run->holds(snapshot, m_clock->seekGeneration(), cycleStart, cycleEnd)) {
        // Straight on from the last cycle: the frames the walk below would find.
        const KRSegmentSnapshot& segment = *run->segment;
        m_silencing = segment.silencesCorrupt;
        for (uint32_t c = first; c < channels; ++c) {
            const uint8_t* source = run->samplesAt(c, cycleStart, m_bytesPerFrame);
            if (source && m_streaming)
                emitStreamed(segment, c, source, 0, frames, emit);
            else if (source && m_offline)
                emit(c, 0, readOffline(segment, c, source, frames), frames);
            else
                emit(c, 0, source, frames);
        }
        any = true;
        last = { &segment, 0, 0 };
        // The source frame after the cycle. With source 1000, from 5000 and cycleEnd 5512, it is
        // 1512.
        readFrame = run->source + (cycleEnd - run->from);
    } else if (snapshot && frames > 0) {
        // Only a cycle made of a single segment piece may start a run.
        int64_t pieces = 0;
        Span only {};
        int64_t onlySource = 0;
        forEachOwner(m_spans, *snapshot, rate, cycleStart, cycleEnd, [&](const Span& owner, int64_t from, int64_t to) {
            ++pieces;
            // An owner-less piece spanning the whole cycle emits nothing, so `any` stays false and
            // render flags silence.
            if (!owner.segment && from == cycleStart && to == cycleEnd)
                return; // no segment in this cycle: silence
            any = true;
            if (owner.segment) {
                readFrame = copySamples(*owner.segment, owner.start, first, channels, cycleStart, from, to, emit);
                last = owner;
                only = owner;
                // The source frame at the piece's start. If readFrame is 1512 after 512 frames,
                // this is 1000.
                onlySource = readFrame - (to - from);
            } else {
                for (uint32_t c = first; c < channels; ++c)
                    emit(c, uint64_t(from - cycleStart), nullptr, uint64_t(to - from));
            }
        });
        if (run) {
            run->of = nullptr;
            // Spans must belong to this snapshot and be complete, or keepRun's scan for earlier
            // segments could miss one.
            if (pieces == 1 && only.segment && m_spans.of == snapshot && m_spans.complete)
                keepRun(*run, only, cycleStart, cycleEnd, onlySource, channels);
        }
    }
    if (m_streaming)
        m_cache->playFrom(cycleEnd, m_missedThisCycle);
    // Audio the cache does not read comes in as mapped pages. A device's real-time
    // thread does not wake the helper for them: it says by when they are wanted, a step
    // after the next request, while the last one's pages still last two steps.
    if (any && last.segment && !m_offline
        && (!m_streaming
            || !KRSegmentReadCache::fileHolding(*last.segment, 0, last.segment->buffers.buffers[0].data))) {
        prefetch(*last.segment, readFrame);
        if (RealTimeThread::isCurrent()) {
            // The deadline is one trigger's worth of frames past the next request, or none when
            // prefetch reset without requesting.
            m_prefetch.paceAt(readFrame,
                m_nextPrefetch == INT64_MIN
                    ? KRSegmentPrefetcher::Pace::kNowhere
                    : m_nextPrefetch + int64_t(KRSegmentPrefetcher::kTrigger / m_bytesPerFrame));
            m_prefetchPaced = true;
        }
    } else if (m_prefetchPaced) {
        // Cleared once, when a cycle no longer prefetches after one that paced.
        m_prefetch.paceAt(0, KRSegmentPrefetcher::Pace::kNowhere);
        m_prefetchPaced = false;
    }
    endCycle(frames);
    return any;
}

void KRAudioTrackAudioUnit::keepRun(
    Run& run, const Span& owner, int64_t cycleStart, int64_t cycleEnd, int64_t sourceFrame, uint32_t channels) noexcept
{
    const KRSegmentSnapshot& segment = *owner.segment;
    const int64_t length = sourceFrames(segment, channels, m_bytesPerFrame);
    // Only a cycle that played its source straight (not before its first frame, not
    // across its loop) starts a run.
    if (length <= 0 || sourceFrame < 0 || sourceFrame + (cycleEnd - cycleStart) > length)
        return;
    // The owner plays on until its end, or until a segment before it in the track's
    // order begins; none of those overlaps this cycle, or it would own frames of it.
    int64_t to = std::min(owner.end, cycleStart + (length - sourceFrame));
    // Spans before this segment in order take precedence. One starting at or after cycleEnd cuts
    // the run there.
    for (size_t i = 0; i < m_spans.count && m_spans.spans[i].segment != &segment; ++i)
        if (m_spans.spans[i].start >= cycleEnd)
            to = std::min(to, m_spans.spans[i].start);
    if (to < cycleEnd)
        return;
    run = { m_spans.of, &segment, cycleStart, to, sourceFrame, m_clock->seekGeneration(), { nullptr, nullptr } };
    // Channels past the source's own stay null, so samplesAt yields null and they play silence.
    for (uint32_t c = 0; c < std::min<uint32_t>(channels, segment.buffers.numberBuffers); ++c)
        run.samples[c]
            = static_cast<const uint8_t*>(segment.buffers.buffers[c].data) + uint64_t(sourceFrame) * m_bytesPerFrame;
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
    const uint32_t bytesPerFrame = m_bytesPerFrame;
    // Nothing is due yet, or the position is still before the source's first frame.
    if (readFrame < m_nextPrefetch || readFrame < 0)
        return;
    const uint64_t at = uint64_t(readFrame) * bytesPerFrame;
    const AudioBuffer& first = segment.buffers.buffers[0];
    // Near channel 0's end, within a trigger's bytes, nothing more is asked for.
    if (first.dataByteSize <= at || first.dataByteSize - at <= KRSegmentPrefetcher::kTrigger)
        return;
    // The stretch ahead was asked for at the last step but for its newest part.
    const uint64_t skip = m_prefetchedAhead ? KRSegmentPrefetcher::kReadAhead - KRSegmentPrefetcher::kTrigger : 0;
    for (uint32_t c = 0; c < segment.buffers.numberBuffers && c < segment.files.size(); ++c) {
        const auto& file = segment.files[c];
        const auto* data = static_cast<const uint8_t*>(segment.buffers.buffers[c].data);
        // Channels whose bytes lie outside their file's mapping are skipped.
        if (!file || data < file->bytes() || data >= file->bytes() + file->length())
            continue;
        const uint64_t position = uint64_t(data - file->bytes()) + at;
        m_prefetch.request(file, position + skip, KRSegmentPrefetcher::kReadAhead - skip, position);
    }
    m_prefetchedAhead = true;
    // Due again after kTrigger bytes, counted in frames of this unit.
    m_nextPrefetch = readFrame + int64_t(KRSegmentPrefetcher::kTrigger / bytesPerFrame);
}

int64_t KRAudioTrackAudioUnit::sourceFrames(
    const KRSegmentSnapshot& segment, uint32_t channels, uint32_t bytesPerFrame) noexcept
{
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    uint32_t sourceBytes = UINT32_MAX;
    // The shortest channel among those asked for decides the length. For example, 96000 and 95992
    // bytes at 4 bytes a frame give 23998 frames.
    for (uint32_t c = 0; c < std::min(channels, sourceChannels); ++c)
        sourceBytes = std::min(sourceBytes, segment.buffers.buffers[c].dataByteSize);
    return sourceChannels ? int64_t(sourceBytes / std::max(bytesPerFrame, 1u)) : 0;
}

template <class Emit>
int64_t KRAudioTrackAudioUnit::copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, uint32_t first,
    uint32_t channels, int64_t cycleStart, int64_t from, int64_t to, Emit& emit) noexcept
{
    const uint32_t bytesPerFrame = m_bytesPerFrame;
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    const int64_t length = sourceFrames(segment, channels, bytesPerFrame);
    // The phase is rounded to whole frames: 0.5 s at 48000 Hz is 24000 frames.
    const int64_t phaseFrames = int64_t(std::llround(segment.phase * sampleRate()));
    m_silencing = segment.silencesCorrupt;

    // Samples are always copied, never handed out as pointers into the mapping: a
    // consumer (a demux line) may read such a pointer after this cycle's snapshot was
    // let go, when a segment removed meanwhile may already be unmapped.
    return forEachSourceRun(
        length, phaseFrames, segmentStart, from, to,
        [&](int64_t frame, int64_t count) {
            for (uint32_t c = first; c < channels; ++c)
                emit(c, uint64_t(frame - cycleStart), nullptr, uint64_t(count));
        },
        [&](int64_t frame, int64_t count, int64_t at) {
            for (uint32_t c = first; c < channels; ++c) {
                // Channels asked for beyond the source's own get zeros.
                if (c >= sourceChannels) {
                    emit(c, uint64_t(frame - cycleStart), nullptr, uint64_t(count));
                    continue;
                }
                const uint8_t* source
                    = static_cast<const uint8_t*>(segment.buffers.buffers[c].data) + uint64_t(at) * bytesPerFrame;
                if (m_streaming)
                    emitStreamed(segment, c, source, uint64_t(frame - cycleStart), uint64_t(count), emit);
                else if (m_offline)
                    emit(c, uint64_t(frame - cycleStart), readOffline(segment, c, source, uint64_t(count)),
                        uint64_t(count));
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
    const uint32_t bytesPerFrame = m_bytesPerFrame;
    uint64_t offset = uint64_t(source - file.bytes());
    while (count > 0) {
        const uint8_t* bytes = nullptr;
        uint64_t available = 0;
        // A null block ends the loop, and the rest of the piece plays as silence below.
        KRSegmentReadCache::Block* block = m_cache->take(channel, file, offset, bytes, available);
        if (!block)
            break;
        // With 4-byte frames and 10 bytes available, 2 whole frames are emitted. With 3 bytes,
        // none, so the frame is assembled below.
        const uint64_t whole = std::min(count, available / bytesPerFrame);
        if (whole > 0) {
            emit(channel, at, bytes, whole);
            m_cache->giveBack(block);
        } else {
            // A frame across two blocks: put together from both.
            uint8_t frame[16];
            m_cache->giveBack(block);
            // A frame wider than 16 bytes, or a failed copy, ends the loop and plays the rest as
            // silence.
            if (bytesPerFrame > sizeof frame || !m_cache->copy(channel, file, offset, bytesPerFrame, frame))
                break;
            emit(channel, at, frame, 1);
        }
        // At least one frame is consumed each pass, so the loop always advances.
        const uint64_t done = std::max<uint64_t>(whole, 1);
        at += done;
        count -= done;
        offset += done * bytesPerFrame;
    }
    if (count == 0)
        return;
    // Not read ahead yet (a helper behind, a jump no one waited for): silence, for reading
    // the mapping here could stop the device's thread on the disk.
    emit(channel, at, nullptr, count);
    m_cache->countMissed(count);
    m_missedThisCycle = true;
}
