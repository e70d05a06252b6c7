/*
 * Base behaviour for effects: a bypass flag, empty parameters, archiving with copy through encode
 * and decode, and a float processing path. initialize prepares float I/O when usesFloatIO asks for
 * it, then the subclass's prepareRender, and undoes both if either fails. On the float path,
 * renderHandled decides whether a render stops early, pullFloatInput converts the provider's
 * output into one float buffer per input channel, mapToOutput fills the float output channels, and
 * writeFloatOutput cleans them and converts them into the caller's buffers. VNDenormalScope sets
 * the SSE flush modes for its lifetime and restores the caller's on exit.
 */
#include "VNEffectAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

bool supportedLayout(const StreamDescription& format)
{
    // The channel count must fit the fixed per-channel arrays of AudioBufferList.
    return VNSampleFormat::kindOf(format) != VNSampleKind::Unsupported && format.channelsPerFrame >= 1
        && format.channelsPerFrame <= AudioBufferList::kMaxBuffers;
}

// A description with neither format ID nor sample rate is taken as unset.
bool hasFormat(const StreamDescription& format) { return format.formatID != 0 || format.sampleRate != 0; }

} // namespace

// ---- Denormals ------------------------------------------------------------------

VNDenormalScope::VNDenormalScope() noexcept
{
#if defined(__SSE__)
    // The saved register lets the destructor restore the caller's exact mode. Without SSE the
    // scope does nothing.
    m_saved = _mm_getcsr();
    _mm_setcsr(m_saved | 0x8040u); // flush to zero (bit 15) and denormals are zero (bit 6)
#endif
}

VNDenormalScope::~VNDenormalScope()
{
#if defined(__SSE__)
    _mm_setcsr(m_saved);
#endif
}

// ---- Bypass and parameters ---------------------------------------------------------

void VNEffectAudioUnit::setBypassed(bool bypassed)
{
    int32_t expected = bypassed ? 0 : 1;
    // Changes the flag only from the opposite value, so setting the current state again leaves it
    // as it is.
    m_bypassed.compare_exchange_strong(expected, bypassed ? 1 : 0, std::memory_order_acq_rel);
}

bool VNEffectAudioUnit::bypassed() const { return m_bypassed.load(std::memory_order_acquire) == 1; }

// A unit without parameters: every set fails and every read gives 0.
bool VNEffectAudioUnit::setParameter(uint32_t, float) { return false; }

float VNEffectAudioUnit::parameterValue(uint32_t) const { return 0.0f; }

std::string VNEffectAudioUnit::name() const { return "Generic Vornak Effect Audio Unit"; }

// ---- Archiving ----------------------------------------------------------------------

void VNEffectAudioUnit::encode(Value::Dictionary& archive) const { archive["Bypassed"] = bypassed(); }

void VNEffectAudioUnit::decode(const Value::Dictionary& archive)
{
    // A missing key leaves the bypass state unchanged.
    if (auto found = archive.find("Bypassed"); found != archive.end())
        setBypassed(found->second.boolValue());
}

std::shared_ptr<VNEffectAudioUnit> VNEffectAudioUnit::makeFresh() const
{
    // Subclasses return their own type here, so decodedCopy builds the right class.
    return std::make_shared<VNEffectAudioUnit>();
}

std::shared_ptr<VNEffectAudioUnit> VNEffectAudioUnit::decodedCopy(const Value::Dictionary& archive) const
{
    std::shared_ptr<VNEffectAudioUnit> fresh = makeFresh();
    // A null fresh unit is passed back as null.
    if (fresh)
        fresh->decode(archive);
    return fresh;
}

std::shared_ptr<VNEffectAudioUnit> VNEffectAudioUnit::copy() const
{
    // A copy holds only what encode writes; any state encode leaves out starts from the fresh
    // unit's defaults.
    Value::Dictionary archive;
    encode(archive);
    return decodedCopy(archive);
}

// ---- Rendering helpers ----------------------------------------------------------------

VNStatus VNEffectAudioUnit::renderBypassed(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // The caller's pointers are kept because pull may point the buffers at the provider's memory.
    void* callers[AudioBufferList::kMaxBuffers];
    const uint32_t buffers = std::min(ioData->numberBuffers, AudioBufferList::kMaxBuffers);
    for (uint32_t b = 0; b < buffers; ++b)
        callers[b] = ioData->buffers[b].data;
    const VNStatus status = pull(*m_provider, ioData, frames, timestamp, flags);
    const StreamDescription& format = *m_provider->outputStreamFormat();
    if (status != 0 || (*flags & kAudioUnitRenderAction_OutputIsSilence)
        || VNSampleFormat::kindOf(format) != VNSampleKind::Float32)
        return status; // integer samples are finite by nature
    // Even bypassed, what leaves an effect is its input bounded as a mix (it would reach
    // the next one as it lies). The provider's own memory is not ours to change: what
    // needs it is bounded in the caller's.
    const uint64_t samples = frames * (format.isNonInterleaved() ? 1 : format.channelsPerFrame);
    for (uint32_t b = 0; b < buffers; ++b) {
        auto* data = static_cast<float*>(ioData->buffers[b].data);
        // Buffers already within range and free of denormals and non-finite values are left alone.
        if (!data || !needsCleaning(data, samples, VNSampleRule::kLoudestSample))
            continue;
        if (data != callers[b]) {
            // With no caller memory to copy into, the provider's samples pass on unchanged.
            if (!callers[b])
                continue;
            std::memcpy(callers[b], data, samples * sizeof(float));
            ioData->buffers[b].data = data = static_cast<float*>(callers[b]);
        }
        // First bounded as a mix, then cleaned of the denormals that remain.
        VNSampleFormat::boundMix(data, samples);
        cleanSamples(data, samples, VNSampleRule::kLoudestSample); // what is left: denormals
    }
    return status;
}

bool VNEffectAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize(); // logs and answers true
    if (!VNAudioUnit::initialize())
        return false;
    // Float I/O is prepared only when the unit uses it; prepareRender runs after it, so it may
    // rely on the float buffers.
    if ((!usesFloatIO() || prepareFloatIO()) && prepareRender())
        return true;
    // Undoes both steps whichever one failed, in reverse order, and leaves the unit uninitialized.
    releaseRender();
    releaseFloatIO();
    m_initialized = false;
    return false;
}

void VNEffectAudioUnit::uninitialize()
{
    // Only a unit that was initialized has anything to release.
    if (initialized()) {
        releaseRender();
        releaseFloatIO();
    }
    VNAudioUnit::uninitialize();
}

bool VNEffectAudioUnit::prepareFloatIO()
{
    // Releases first, so preparing again does not keep old buffers.
    releaseFloatIO();
    if (!m_provider)
        return false;
    const StreamDescription& input = *m_provider->outputStreamFormat();
    // An unset output format takes the provider's, so by default an effect keeps its input format.
    if (!hasFormat(*outputStreamFormat()))
        setOutputStreamFormat(&input);
    const StreamDescription& output = *outputStreamFormat();
    if (!supportedLayout(input) || !supportedLayout(output))
        return false;
    m_inputKind = VNSampleFormat::kindOf(input);
    m_outputKind = VNSampleFormat::kindOf(output);
    m_inputChannels = input.channelsPerFrame;
    m_outputChannels = output.channelsPerFrame;
    // Raw input follows the provider's buffer layout at bytesPerFrame per frame; the float buffers
    // hold one channel each, for a full slice.
    if (!m_rawInput.allocate(VNSampleFormat::bufferCount(input), kVNMaximumFramesPerSlice * input.bytesPerFrame)
        || !m_floatInput.allocate(m_inputChannels, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_floatOutput.allocate(m_outputChannels, kVNMaximumFramesPerSlice * sizeof(float))) {
        releaseFloatIO();
        return false;
    }
    return true;
}

void VNEffectAudioUnit::releaseFloatIO()
{
    m_rawInput.release();
    m_floatInput.release();
    m_floatOutput.release();
    m_inputChannels = m_outputChannels = 0;
}

bool VNEffectAudioUnit::pullFloatInput(uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept
{
    const StreamDescription& input = *m_provider->outputStreamFormat();
    AudioBufferList raw = m_rawInput.list(frames * input.bytesPerFrame);
    const VNStatus status = pull(*m_provider, &raw, frames, timestamp, &flags);
    if (status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence)) {
        for (uint32_t c = 0; c < m_inputChannels; ++c)
            std::memset(floatInput(c), 0, frames * sizeof(float));
        return true;
    }
    const uint32_t stride = VNSampleFormat::sampleStride(input);
    const uint32_t bytes = VNSampleFormat::bytesPerSample(m_inputKind);
    for (uint32_t c = 0; c < m_inputChannels; ++c) {
        // The provider may have pointed the buffers at memory of its own.
        const void* data = input.isNonInterleaved() ? raw.buffers[c].data
                                                    : static_cast<const uint8_t*>(raw.buffers[0].data) + c * bytes;
        float* destination = floatInput(c);
        VNSampleFormat::toFloat(m_inputKind, data, stride, destination, frames);
        if (m_inputKind == VNSampleKind::Float32)
            VNSampleFormat::boundMix(destination, frames);
    }
    return false;
}

bool VNEffectAudioUnit::renderHandled(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
    uint32_t* flags, VNStatus* status) noexcept
{
    *status = 0;
    if (bypassed() || !m_provider) {
        *status = renderBypassed(ioData, frames, timestamp, flags);
        return true;
    }
    // Error checks run in order, and the first failure sets the status.
    if (!initialized() || m_outputChannels == 0)
        *status = kVNAudioUnitErr_Uninitialized;
    else if (frames > kVNMaximumFramesPerSlice)
        *status = kVNAudioUnitErr_TooManyFramesToProcess;
    const StreamDescription& output = *outputStreamFormat();
    const uint32_t buffers = VNSampleFormat::bufferCount(output);
    if (*status == 0 && ioData->numberBuffers < buffers)
        *status = kVNAudioUnitErr_CannotDoInCurrentContext;
    for (uint32_t b = 0; *status == 0 && b < buffers; ++b)
        if (!ioData->buffers[b].data)
            *status = kVNAudioUnitErr_CannotDoInCurrentContext;
    // True tells the caller to return *status now. Zero frames give true with status 0; false
    // means every output buffer has memory and frames fit a slice.
    return *status != 0 || frames == 0;
}

VNStatus VNEffectAudioUnit::writeFloatOutput(AudioBufferList* ioData, uint64_t frames) noexcept
{
    for (uint32_t c = 0; c < m_outputChannels; ++c) {
        // Non-finite samples become 0 and denormals 0, and the rest is clamped to the default
        // ceiling before conversion. The result is always 0.
        cleanSamples(floatOutput(c), frames);
        writeChannel(*outputStreamFormat(), m_outputKind, ioData, c, floatOutput(c), frames);
    }
    return 0;
}

void VNEffectAudioUnit::writeChannel(const StreamDescription& format, VNSampleKind kind, AudioBufferList* ioData,
    uint32_t channel, const float* samples, uint64_t frames) noexcept
{
    // Interleaved output: channel c starts c samples into buffer 0.
    void* destination = format.isNonInterleaved()
        ? ioData->buffers[channel].data
        : static_cast<uint8_t*>(ioData->buffers[0].data) + channel * VNSampleFormat::bytesPerSample(kind);
    VNSampleFormat::fromFloat(kind, samples, destination, VNSampleFormat::sampleStride(format), frames);
}

void VNEffectAudioUnit::mapToOutput(const float* const* channels, uint32_t count, uint64_t frames) noexcept
{
    // Several channels to mono output are averaged: 0.5 and 0.3 give 0.4.
    if (m_outputChannels == 1 && count > 1) {
        float* out = floatOutput(0);
        std::memcpy(out, channels[0], frames * sizeof(float));
        for (uint32_t c = 1; c < count; ++c)
            for (uint64_t i = 0; i < frames; ++i)
                out[i] += channels[c][i];
        for (uint64_t i = 0; i < frames; ++i)
            out[i] /= float(count);
        return;
    }
    // Output c takes input min(c, count − 1): mono input fills every output channel, and inputs
    // beyond the output count are dropped.
    for (uint32_t c = 0; c < m_outputChannels; ++c)
        std::memcpy(floatOutput(c), channels[std::min(c, count - 1)], frames * sizeof(float));
}

bool VNEffectAudioUnit::needsCleaning(const float* samples, uint64_t frames, float ceiling) noexcept
{
    bool clean = true;
    for (uint64_t i = 0; i < frames; ++i) {
        const float x = std::fabs(samples[i]);
        // True for any sample that is non-finite, above the ceiling or a nonzero value below
        // 1e-30; 1e-35 needs cleaning, 0 does not.
        clean = clean && ((x >= 1.0e-30f && x <= ceiling) || x == 0.0f); // NaN fails both
    }
    return !clean;
}

bool VNEffectAudioUnit::cleanSamples(float* samples, uint64_t frames, float ceiling) noexcept
{
    // Returns false if any sample was non-finite. With ceiling 1, 1.5 becomes 1 and −inf becomes
    // 0.
    bool finite = true;
    for (uint64_t i = 0; i < frames; ++i) {
        const float x = samples[i];
        if (!std::isfinite(x)) {
            samples[i] = 0.0f;
            finite = false;
        } else if (std::fabs(x) < 1.0e-30f) {
            samples[i] = 0.0f; // denormals and what is about to become one
        } else if (x > ceiling) {
            samples[i] = ceiling;
        } else if (x < -ceiling) {
            samples[i] = -ceiling;
        }
    }
    return finite;
}
