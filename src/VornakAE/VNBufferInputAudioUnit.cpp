#include "VNBufferInputAudioUnit.h"

#include <algorithm>
#include <cstring>

bool VNBufferInputAudioUnit::setAudioBuffer(const AudioBufferList* bufferList, uint32_t frames, bool loops)
{
    if (running())
        return false;
    m_bufferList = bufferList ? *bufferList : AudioBufferList {};
    m_bufferList.numberBuffers = std::min(m_bufferList.numberBuffers, AudioBufferList::kMaxBuffers);
    m_frames = frames;
    m_loops = loops;
    return true;
}

void VNBufferInputAudioUnit::startAtPositionOffset(uint32_t offset)
{
    if (running())
        return;
    m_startPosition = m_framePosition + offset;
    m_stopPosition = kNoStopPosition;
    setRunning(true);
}

void VNBufferInputAudioUnit::stopAtPositionOffset(uint32_t offset) { m_stopPosition = m_framePosition + offset; }

void VNBufferInputAudioUnit::stop()
{
    m_framePosition = 0;
    m_startPosition = 0;
    m_stopPosition = kNoStopPosition;
    setRunning(false);
    // The base stop would read `running` (now clear) and log "already stopped";
    // a buffer input has no provider to stop, so only the base flag is cleared.
    m_started = false;
}

VNStatus VNBufferInputAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    // Positions are 32-bit frame counts, as the sampler keeps them, and wrap after
    // about a day at 48 kHz: only their differences modulo 2^32 are compared, so a
    // voice that plays or waits across the wrap goes on as anywhere else.
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const uint32_t n = uint32_t(frames);
    const uint32_t p = m_framePosition;
    const uint32_t s = m_startPosition;
    const uint32_t bpf = outputStreamFormat()->bytesPerFrame;
    m_framePosition = p + n;
    // Frames until the start; a start less than half the range ahead is still to come.
    const uint32_t ahead = s - p;
    const bool pending = ahead != 0 && ahead < 0x80000000u;

    auto channelOf = [&](uint32_t b) -> const uint8_t* {
        return b < m_bufferList.numberBuffers ? static_cast<const uint8_t*>(m_bufferList.buffers[b].data) : nullptr;
    };
    // Copies `count` frames of channel b from frame `from` to frame `at` of buffer b,
    // zeroing the rest of the buffer; a missing channel is silence.
    auto fill = [&](uint32_t b, uint32_t at, uint64_t from, uint32_t count) {
        auto* out = static_cast<uint8_t*>(ioData->buffers[b].data);
        const uint8_t* channel = channelOf(b);
        std::memset(out, 0, size_t(at) * bpf);
        if (channel)
            std::memcpy(out + size_t(at) * bpf, channel + from * bpf, size_t(count) * bpf);
        else
            std::memset(out + size_t(at) * bpf, 0, size_t(count) * bpf);
        std::memset(out + size_t(at + count) * bpf, 0, size_t(n - at - count) * bpf);
    };

    if (!running() || (pending && ahead >= n)) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    if (pending) {
        const uint32_t lead = ahead;
        const uint32_t count = std::min(n - lead, m_frames);
        for (uint32_t b = 0; b < ioData->numberBuffers; ++b)
            fill(b, lead, 0, count);
        return 0;
    }
    const uint32_t played = p - s;
    if (played >= m_frames) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        setRunning(false); // exhausted: the voice is free
        return 0;
    }
    const uint32_t count = std::min(n, m_frames - played);
    const uint32_t untilStop = m_stopPosition - p;
    const bool handOut
        = count == n && (m_stopPosition == kNoStopPosition || (untilStop >= count && untilStop < 0x80000000u));
    for (uint32_t b = 0; b < ioData->numberBuffers; ++b) {
        const uint8_t* channel = channelOf(b);
        if (handOut && channel)
            ioData->buffers[b].data = const_cast<uint8_t*>(channel) + size_t(played) * bpf;
        else
            fill(b, 0, played, count);
    }
    if (count < n)
        setRunning(false);
    return 0;
}
