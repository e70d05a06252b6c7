/*
 * Pulls its provider in fixed-size blocks and turns each block into per-channel float, averaging
 * to one channel when the middle count is 1. When the rates differ it resamples with soxr, then
 * writes the result in the output's sample format and channel layout. initialize builds every
 * buffer and the resampler and runs silence through it, so render, which needs a successful
 * initialize first, only copies and converts. During one render, the caller's flags pointer is
 * kept in m_renderFlags while resample pulls blocks through pullBlock and renderInput. The block
 * size, the block queue position and the provider time stamp carry over from one render to the
 * next.
 */
#include "VNConverterAudioUnit.h"

#include "ResamplerWarmUp.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A format is refused when its sample kind is unknown, its rate is not positive, or it has more
// channels than a buffer list can hold.
bool usable(const StreamDescription& format)
{
    return VNSampleFormat::kindOf(format) != VNSampleKind::Unsupported && format.sampleRate > 0
        && format.channelsPerFrame <= AudioBufferList::kMaxBuffers;
}

// The resampler is warmed up in `initialize` (see ResamplerWarmUp.h) and never
// cleared. The output frames the warm-up silence still owes are dropped before the
// first rendered frame, so the result is the stream a fresh resampler makes of the
// provider's audio.
// The least input handed to the resampler at once.
constexpr uint64_t kMinimumChunk = 256;

} // namespace

VNConverterAudioUnit::VNConverterAudioUnit()
{
    // Until the graph sets its own: 44.1 kHz stereo float.
    const StreamDescription format = VNSampleFormat::floatFormat(44100, 2);
    setOutputStreamFormat(&format);
}

VNConverterAudioUnit::~VNConverterAudioUnit() { release(); }

void VNConverterAudioUnit::release()
{
    if (m_converterUnit)
        soxr_delete(m_converterUnit);
    m_converterUnit = nullptr;
    m_cacheBuffer.release();
    m_sourceFloat.release();
    m_outputFloat.release();
}

bool VNConverterAudioUnit::initialize()
{
    // An already initialized unit keeps its buffers and resampler and only repeats the base step.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    // Frees whatever was built so far and clears the base flag, so a failed initialize leaves the
    // unit uninitialized.
    auto fail = [this] {
        release();
        m_initialized = false;
        return false;
    };
    if (!m_provider)
        return fail();
    const StreamDescription& source = *m_provider->outputStreamFormat();
    const StreamDescription& output = *outputStreamFormat();
    if (!usable(source) || !usable(output))
        return fail();
    m_sourceKind = VNSampleFormat::kindOf(source);
    m_outputKind = VNSampleFormat::kindOf(output);
    m_sourceChannels = source.channelsPerFrame;
    m_outputChannels = output.channelsPerFrame;
    m_framesToDrop = 0;
    // Stereo to mono or mono to stereo resamples one channel, 6 to 2 resamples 2, and 2 to 2
    // resamples 2.
    m_middleChannels
        = (m_sourceChannels == 1 || m_outputChannels == 1) ? 1 : std::min(m_sourceChannels, m_outputChannels);

    // Every buffer is sized for the largest slice, because a gathered chunk never exceeds
    // kVNMaximumFramesPerSlice frames.
    if (!m_cacheBuffer.allocate(VNSampleFormat::bufferCount(source), kVNMaximumFramesPerSlice * source.bytesPerFrame)
        || !m_sourceFloat.allocate(m_sourceChannels, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_outputFloat.allocate(m_middleChannels, kVNMaximumFramesPerSlice * sizeof(float)))
        return fail();

    if (source.sampleRate != output.sampleRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        m_converterUnit
            = soxr_create(source.sampleRate, output.sampleRate, m_middleChannels, &error, &io, &quality, &runtime);
        if (!m_converterUnit || error)
            return fail();
        // Warm up with silence and note the output it still owes.
        const uint64_t silence = resamplerWarmUpFrames(source.sampleRate, output.sampleRate, kVNMaximumFramesPerSlice);
        // The silence is read from m_sourceFloat, which allocate has just zeroed, and the warm-up
        // output goes into m_outputFloat, which render overwrites later.
        const float* zeros[AudioBufferList::kMaxBuffers];
        float* outputs[AudioBufferList::kMaxBuffers];
        for (uint32_t c = 0; c < m_middleChannels; ++c) {
            zeros[c] = m_sourceFloat.floats(c); // zeroed by allocate
            outputs[c] = m_outputFloat.floats(c);
        }
        // Input is offered no faster than one largest block of output takes it, so
        // the resampler's queues stay as they will be when rendering.
        const uint64_t step
            = std::clamp<uint64_t>(uint64_t(double(kVNMaximumFramesPerSlice) * source.sampleRate / output.sampleRate),
                1, kVNMaximumFramesPerSlice);
        // The step is the input one largest output block consumes. From 96000 to 8000 that is
        // twelve slices' worth, clamped to one slice; from 8000 to 96000 it is a twelfth of a
        // slice.
        uint64_t made = 0;
        if (!warmUpResampler(m_converterUnit, zeros, step, silence, outputs, kVNMaximumFramesPerSlice, &made))
            return fail();
        m_inputPerOutput = source.sampleRate / output.sampleRate;
        // The silence fed at the source rate amounts to silence times output over source output
        // frames. For example, 1000 frames from 48000 to 44100 rounds to 919; if the warm-up made
        // 900, the first 19 rendered frames are dropped.
        const auto owed
            = int64_t(std::llround(double(silence) * output.sampleRate / source.sampleRate)) - int64_t(made);
        m_framesToDrop = uint64_t(std::max<int64_t>(owed, 0));
    }
    // Clearing the block size lets the next render's request set it again.
    m_frameSize = 0;
    m_blockFrames = m_blockOffset = 0;
    return true;
}

bool VNConverterAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    // The provider's sample time restarts at 0 on each start, and pullBlock advances it by each
    // block's frames.
    m_timestamp = AudioTimeStamp {};
    m_timestamp.flags = kAudioTimeStampSampleTimeValid;
    return true;
}

void VNConverterAudioUnit::uninitialize()
{
    if (initialized())
        release();
    VNAudioUnit::uninitialize();
}

uint64_t VNConverterAudioUnit::resample(uint64_t frames) noexcept
{
    // What the warm-up still owes comes first, and goes.
    while (m_framesToDrop > 0) {
        // Drops at most one slice at a time, because m_outputFloat holds no more.
        const uint64_t dropping = std::min<uint64_t>(m_framesToDrop, kVNMaximumFramesPerSlice);
        const uint64_t dropped = produce(dropping);
        m_framesToDrop -= dropped;
        // If the resampler stalls while dropping, nothing is produced this render, and render
        // fills the whole request with zeros.
        if (dropped < dropping)
            return 0;
    }
    return produce(frames);
}

uint64_t VNConverterAudioUnit::produce(uint64_t frames) noexcept
{
    uint64_t produced = 0;
    int idle = 0;
    // Two passes in a row in which the resampler neither takes nor makes anything end the loop, so
    // a stall returns a short count instead of spinning.
    while (produced < frames && idle < 2) {
        if (m_blockFrames == 0) {
            // Tiny blocks are gathered into one chunk: the resampler is fed as in its warm-up.
            const uint64_t blocks
                = std::clamp<uint64_t>(kMinimumChunk / m_frameSize, 1, kVNMaximumFramesPerSlice / m_frameSize);
            // Small blocks are gathered to reach kMinimumChunk: a block size of 64 pulls 4 blocks.
            // A block size of 512 pulls 1, and the upper clamp keeps the chunk within one slice of
            // m_sourceFloat.
            for (uint64_t b = 0; b < blocks; ++b)
                pullBlock(m_frameSize, b * m_frameSize);
            m_blockFrames = blocks * m_frameSize;
            m_blockOffset = 0;
        }
        const float* inputs[AudioBufferList::kMaxBuffers];
        float* outputs[AudioBufferList::kMaxBuffers];
        for (uint32_t c = 0; c < m_middleChannels; ++c) {
            inputs[c] = m_sourceFloat.floats(c) + m_blockOffset;
            outputs[c] = m_outputFloat.floats(c) + produced;
        }
        // Offer only the input this output needs: the resampler takes all it is
        // offered, and what it holds beyond need would grow its queues.
        const uint64_t needed = uint64_t(std::ceil(double(frames - produced) * m_inputPerOutput)) + 1;
        // From 44100 to 48000 with 100 frames still wanted, ceil(100 x 0.91875) + 1 = 93 input
        // frames are offered.
        size_t used = 0, made = 0;
        soxr_process(
            m_converterUnit, inputs, std::min(m_blockFrames, needed), &used, outputs, frames - produced, &made);
        m_blockOffset += used;
        m_blockFrames -= used;
        produced += made;
        idle = (used == 0 && made == 0) ? idle + 1 : 0;
    }
    return produced;
}

VNStatus VNConverterAudioUnit::renderInput(
    AudioBufferList* ioData, uint64_t frames, uint32_t, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    const VNStatus status = pull(*m_provider, ioData, frames, timestamp, flags);
    // On failure or silence, ioData is pointed at the cache buffer, sized to this block and
    // zeroed, so pullBlock still reads real zeros. The silence flag is cleared because zeros
    // follow.
    if (status != 0 || (*flags & kAudioUnitRenderAction_OutputIsSilence)) {
        // Silence from the provider becomes zeros here: it never reaches our caller.
        *ioData = m_cacheBuffer.list(frames * m_provider->outputStreamFormat()->bytesPerFrame);
        for (uint32_t b = 0; b < ioData->numberBuffers; ++b)
            std::memset(ioData->buffers[b].data, 0, ioData->buffers[b].dataByteSize);
    }
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return 0;
}

void VNConverterAudioUnit::pullBlock(uint64_t frames, uint64_t at) noexcept
{
    const StreamDescription& source = *m_provider->outputStreamFormat();
    AudioBufferList block = m_cacheBuffer.list(frames * source.bytesPerFrame);
    // The provider works on a copy of the render's flags, so its changes never reach the caller.
    // m_renderFlags is set only while render runs.
    uint32_t flags = *m_renderFlags;
    renderInput(&block, frames, 0, &m_timestamp, &flags);
    m_timestamp.sampleTime += double(frames);

    const uint32_t stride = VNSampleFormat::sampleStride(source);
    const uint32_t bytes = VNSampleFormat::bytesPerSample(m_sourceKind);
    for (uint32_t c = 0; c < m_sourceChannels; ++c) {
        // Interleaved channel c starts c samples into the first buffer, and toFloat steps by the
        // frame stride.
        const void* data = source.isNonInterleaved() ? block.buffers[c].data
                                                     : static_cast<const uint8_t*>(block.buffers[0].data) + c * bytes;
        VNSampleFormat::toFloat(m_sourceKind, data, stride, m_sourceFloat.floats(c) + at, frames);
    }
    // A mono middle averages the source channels into channel 0; left 0.5 and right 0.1 give 0.3.
    if (m_middleChannels == 1 && m_sourceChannels > 1) {
        float* sum = m_sourceFloat.floats(0) + at;
        for (uint32_t c = 1; c < m_sourceChannels; ++c) {
            const float* other = m_sourceFloat.floats(c) + at;
            for (uint64_t i = 0; i < frames; ++i)
                sum[i] += other[i];
        }
        const float share = 1.0f / float(m_sourceChannels);
        for (uint64_t i = 0; i < frames; ++i)
            sum[i] *= share;
    }
}

VNStatus VNConverterAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    if (!initialized() || !m_provider)
        return kVNAudioUnitErr_Uninitialized;
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const StreamDescription& output = *outputStreamFormat();
    // Buffer count and data pointers are checked before anything is pulled or written.
    if (ioData->numberBuffers < VNSampleFormat::bufferCount(output))
        return kVNAudioUnitErr_CannotDoInCurrentContext;
    for (uint32_t b = 0; b < VNSampleFormat::bufferCount(output); ++b)
        if (!ioData->buffers[b].data)
            return kVNAudioUnitErr_CannotDoInCurrentContext;
    if (frames == 0)
        return 0;
    // The first non-empty request fixes the size of every later provider pull while resampling. At
    // equal rates each render pulls its own request size instead.
    if (m_frameSize == 0)
        m_frameSize = frames; // the block size for every later provider pull

    m_renderFlags = flags;
    const float* converted[AudioBufferList::kMaxBuffers];
    if (!m_converterUnit) {
        pullBlock(frames, 0);
        for (uint32_t c = 0; c < m_middleChannels; ++c)
            converted[c] = m_sourceFloat.floats(c);
    } else {
        // resample may return fewer frames than asked; the rest of each channel is zeroed below.
        const uint64_t done = resample(frames);
        for (uint32_t c = 0; c < m_middleChannels; ++c) {
            converted[c] = m_outputFloat.floats(c);
            std::fill(m_outputFloat.floats(c) + done, m_outputFloat.floats(c) + frames, 0.0f);
        }
    }
    m_renderFlags = nullptr;

    const uint32_t stride = VNSampleFormat::sampleStride(output);
    const uint32_t bytes = VNSampleFormat::bytesPerSample(m_outputKind);
    for (uint32_t c = 0; c < m_outputChannels; ++c) {
        void* destination = output.isNonInterleaved() ? ioData->buffers[c].data
                                                      : static_cast<uint8_t*>(ioData->buffers[0].data) + c * bytes;
        // A mono middle feeds every output channel; otherwise output c takes middle channel c, and
        // higher outputs are silent.
        if (m_middleChannels == 1 || c < m_middleChannels) {
            VNSampleFormat::fromFloat(
                m_outputKind, converted[m_middleChannels == 1 ? 0 : c], destination, stride, frames);
        } else if (stride == 1) {
            std::memset(destination, 0, frames * bytes);
        } else {
            for (uint64_t i = 0; i < frames; ++i)
                std::memset(static_cast<uint8_t*>(destination) + i * stride * bytes, 0, bytes);
        }
    }
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return 0;
}
