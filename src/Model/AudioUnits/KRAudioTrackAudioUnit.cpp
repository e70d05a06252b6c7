/*
 * Render finds the segment for the cycle, decides whether the read position must be placed anew,
 * then hands the copy to copySamples and the read-ahead to prefetch. Both read and advance
 * m_readFrame, which only the render thread touches. m_current holds the segment's data pointer,
 * size, range and phase, so any change to these in the snapshot resets the position, as a seek or
 * a gap in cycle frames does. start() clears that state, so the first cycle after it always places
 * the position from the transport.
 */
#include "KRAudioTrackAudioUnit.h"

#include "KRSoundTrack.h"
#include "Log.h"
#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

KRAudioTrackAudioUnit::KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRTrackAudioUnit(std::move(track))
{
}

bool KRAudioTrackAudioUnit::attach(const std::shared_ptr<VNAudioUnit>&)
{
    logLine("KRAudioTrackAudioUnit can't have provider");
    return false;
}

bool KRAudioTrackAudioUnit::start()
{
    if (!KRTrackAudioUnit::start())
        return false;
    m_hasCurrent = false;
    m_readFrame = 0;
    return true;
}

VNStatus KRAudioTrackAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    // After a seek, or cycles this unit was not pulled for (a muted input), the read
    // position is found again from the transport position.
    if (beginCycle() || m_clock->cycleFrame() != m_expectedFrame)
        m_hasCurrent = false;
    // Set before any early return, so the next cycle can tell whether it directly follows this
    // one.
    m_expectedFrame = m_clock->cycleFrame() + frames;
    const double rate = sampleRate();
    const double position = m_clock->cyclePosition();
    const auto snapshot = track()->segmentsSnapshot();
    const KRSegmentSnapshot* segment = snapshot ? segmentForCycle(*snapshot, position, frames, rate) : nullptr;

    if (segment) {
        float gain;
        // The gain goes out before the zero-frame check, so even a cycle with nothing to copy
        // passes the fade on.
        if (fadeGain(*segment, position, gain) && client()) {
            gain = std::min(gain, track()->volume());
            messageClients(KRAudioUnitMessageGain, &gain);
        }
    }
    if (!segment || frames == 0) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        // Losing the segment also drops the current one, so audio that comes back is placed again;
        // a segment with zero frames keeps its position.
        m_hasCurrent = m_hasCurrent && segment;
        endCycle(frames);
        return 0;
    }

    const Playing playing { segment->buffers.buffers[0].data, segment->buffers.buffers[0].dataByteSize,
        segment->range.location, segment->range.duration, segment->phase };
    // At least 1, so the divisions and offsets below never divide by zero for a format reporting
    // no bytes per frame.
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    uint64_t lead = 0;
    if (!m_hasCurrent || !(playing == m_current)) {
        m_current = playing;
        m_hasCurrent = true;
        // INT64_MIN makes the first prefetch for a new segment fire at once.
        m_nextPrefetch = INT64_MIN;
        m_prefetchedAhead = false;
        const int64_t phaseFrames = int64_t(std::llround(segment->phase * rate));
        // For example, a segment at 10.5 s with the cycle at 10 s and 48 kHz gives a lead of 24000
        // frames, capped at `frames`.
        if (segment->range.location > position) {
            // The segment starts inside this cycle.
            lead = std::min<uint64_t>(uint64_t(KRWholeFrames((segment->range.location - position) * rate)), frames);
            m_readFrame = phaseFrames;
        } else {
            m_readFrame = int64_t(KRWholeFrames((position - segment->range.location) * rate)) + phaseFrames;
        }
        const int64_t length = int64_t(playing.bytes / bytesPerFrame);
        // Wraps a position deep into a looped segment back into the audio: 250000 frames in, with
        // 100000 frames of audio, reads from 50000. A negative read frame is left as it is, and
        // copySamples plays it as silence.
        if (m_readFrame > 0 && length > 0)
            m_readFrame %= length;
        for (uint32_t c = 0; c < ioData->numberBuffers && lead > 0; ++c)
            std::memset(ioData->buffers[c].data, 0, lead * bytesPerFrame);
    }
    // Filling from frame `lead` on makes lead plus the copied frames exactly `frames`.
    copySamples(*segment, ioData, frames - lead, lead, position);
    prefetch(*segment);
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    endCycle(frames);
    return 0;
}

void KRAudioTrackAudioUnit::prefetch(const KRSegmentSnapshot& segment) noexcept
{
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    // Called every cycle, but asks the helper only once playback has reached m_nextPrefetch, that
    // is, every kTrigger bytes.
    if (m_readFrame < m_nextPrefetch || m_readFrame < 0)
        return;
    const uint64_t at = uint64_t(m_readFrame) * bytesPerFrame;
    const AudioBuffer& first = segment.buffers.buffers[0];
    // Nothing is asked at or past channel 0's end, or when no more than kTrigger bytes remain.
    if (first.dataByteSize <= at || first.dataByteSize - at <= KRSegmentPrefetcher::kTrigger)
        return;
    // The stretch ahead was asked for at the last step but for its newest part.
    const uint64_t skip = m_prefetchedAhead ? KRSegmentPrefetcher::kReadAhead - KRSegmentPrefetcher::kTrigger : 0;
    for (uint32_t c = 0; c < segment.buffers.numberBuffers && c < segment.files.size(); ++c) {
        const auto& file = segment.files[c];
        const auto* data = static_cast<const uint8_t*>(segment.buffers.buffers[c].data);
        // The file offset is the data pointer minus the mapping's base, so a channel without a
        // file or with bytes outside its mapping is skipped.
        if (!file || data < file->bytes() || data >= file->bytes() + file->length())
            continue;
        const uint64_t position = uint64_t(data - file->bytes()) + at;
        m_prefetch.request(file, position + skip, KRSegmentPrefetcher::kReadAhead - skip, position);
    }
    m_prefetchedAhead = true;
    m_nextPrefetch = m_readFrame + int64_t(KRSegmentPrefetcher::kTrigger / bytesPerFrame);
}

void KRAudioTrackAudioUnit::copySamples(const KRSegmentSnapshot& segment, AudioBufferList* ioData, uint64_t frames,
    uint64_t offset, double position) noexcept
{
    const uint32_t bytesPerFrame = std::max(outputStreamFormat()->bytesPerFrame, 1u);
    const uint32_t channels = std::min(ioData->numberBuffers, AudioBufferList::kMaxBuffers);
    const uint32_t sourceChannels = segment.buffers.numberBuffers;
    uint32_t sourceBytes = UINT32_MAX;
    // The shortest of the channels used sets the length, so that no channel reads past its buffer.
    for (uint32_t c = 0; c < std::min(channels, sourceChannels); ++c)
        sourceBytes = std::min(sourceBytes, segment.buffers.buffers[c].dataByteSize);
    const int64_t length = sourceChannels ? int64_t(sourceBytes / bytesPerFrame) : 0;
    const double rate = sampleRate();
    const double segmentEnd = segment.range.location + segment.range.duration;

    auto zero = [&](uint64_t from, uint64_t count) {
        for (uint32_t c = 0; c < channels; ++c)
            std::memset(static_cast<uint8_t*>(ioData->buffers[c].data) + from * bytesPerFrame, 0,
                count * bytesPerFrame);
    };

    // Samples are always copied, never handed out as pointers into the mapping: a
    // consumer (a demux line) may read such a pointer after this cycle's snapshot was
    // let go, when a segment removed meanwhile may already be unmapped.
    uint64_t done = 0;
    // Each pass takes one case from m_readFrame: before the source, inside it, past its end while
    // the range lasts, or past the range.
    while (done < frames) {
        const uint64_t at = offset + done;
        if (m_readFrame < 0) { // before the source's first frame
            const uint64_t count = std::min<uint64_t>(frames - done, uint64_t(-m_readFrame));
            zero(at, count);
            done += count;
            m_readFrame += int64_t(count);
            continue;
        }
        const uint64_t available = m_readFrame < length ? uint64_t(length - m_readFrame) : 0;
        const uint64_t count = std::min(frames - done, available);
        if (count > 0) {
            for (uint32_t c = 0; c < channels; ++c) {
                auto* out = static_cast<uint8_t*>(ioData->buffers[c].data) + at * bytesPerFrame;
                // Output channels beyond the source's are zeroed; a mono segment on a stereo
                // output leaves channel 1 silent.
                if (c < sourceChannels)
                    std::memcpy(out,
                        static_cast<const uint8_t*>(segment.buffers.buffers[c].data)
                            + uint64_t(m_readFrame) * bytesPerFrame,
                        count * bytesPerFrame);
                else
                    std::memset(out, 0, count * bytesPerFrame);
            }
            done += count;
            m_readFrame += int64_t(count);
            continue;
        }
        // The audio ran out. While the segment's range lasts its audio loops; after it,
        // and for a segment without audio, the rest is silence.
        const double reached = position + double(at) / rate;
        if (length > 0 && reached < segmentEnd) {
            m_readFrame = 0;
            // The loop starts over: its start is asked for anew.
            m_nextPrefetch = INT64_MIN;
            m_prefetchedAhead = false;
            continue;
        }
        zero(at, frames - done);
        // The read frame advances through the silence too, so the next cycle stays at the matching
        // position.
        m_readFrame += int64_t(frames - done);
        done = frames;
    }
}
