/*
 * Reads the microphone through the shared I/O unit's `readInput` and hands it over in this unit's
 * own stream format. `initialize` chooses between two paths. At the device's rate, `render` reads
 * float captures itself and converts them into the format. At any other rate, a converter is
 * attached as provider, fed by a Capture unit that reads float at the device's rate, and `render`
 * only forwards to that converter. `uninitialize` detaches the converter and frees the buffers, so
 * the next `initialize` chooses afresh. The voice-processing switches and publishing are held by
 * the shared unit.
 */
#include "VNInputAudioUnit.h"

#include "AudioSession.h"
#include "Log.h"
#include "VNConverterAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNSampleFormat.h"

#include <cstring>

// The microphone at the device's rate, as float, for the converter in front of a unit
// at another rate. It reads on behalf of that unit.
class VNInputAudioUnit::Capture : public VNAudioUnit {
public:
    // `owner` is the reader identity passed to `readInput`, so the capture claims the microphone
    // in the name of its input unit.
    Capture(const VNInputAudioUnit* owner, double deviceRate, uint32_t channels)
        : m_owner(owner)
    {
        const StreamDescription format = VNSampleFormat::floatFormat(deviceRate, channels);
        setOutputStreamFormat(&format);
    }
    bool initialize() override
    {
        if (initialized())
            return VNAudioUnit::initialize();
        // One slice of floats per channel is allocated before the base initializes, so `render`
        // never allocates.
        return m_float.allocate(m_outputStreamFormat.channelsPerFrame, kVNMaximumFramesPerSlice * sizeof(float))
            && VNAudioUnit::initialize();
    }
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        if (frames > kVNMaximumFramesPerSlice)
            return kVNAudioUnitErr_TooManyFramesToProcess;
        const uint32_t channels = m_outputStreamFormat.channelsPerFrame;
        if (ioData->numberBuffers < channels)
            return kVNAudioUnitErr_FormatNotSupported;
        float* buffers[AudioBufferList::kMaxBuffers];
        for (uint32_t c = 0; c < channels; ++c) {
            AudioBuffer& buffer = ioData->buffers[c];
            // A missing or too-small caller buffer is replaced by the capture's own, so the
            // converter may receive pointers into this unit's memory.
            if (!buffer.data || buffer.dataByteSize < frames * sizeof(float))
                buffer.data = m_float.floats(c);
            buffer.dataByteSize = uint32_t(frames * sizeof(float));
            buffers[c] = static_cast<float*>(buffer.data);
        }
        // `readInput` returns the channels it captured and has already written zeros when it
        // returns 0 (another reader holds the microphone, or there is no input).
        if (VNInputOutputAudioUnit::sharedInstance()->readInput(m_owner, buffers, channels, frames) == 0)
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
        else
            *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
        return 0;
    }

private:
    const VNInputAudioUnit* m_owner;
    VNBufferListStorage m_float;
};

// The converter is attached only by `initialize`, through the base class.
bool VNInputAudioUnit::attach(const std::shared_ptr<VNAudioUnit>&)
{
    logLine("VNInputAudioUnit can't be attached to something");
    return false;
}

bool VNInputAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    // The device has one rate for both directions: the microphone comes at the rate it
    // runs at, or would be opened at.
    const VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    // For example, a device running at 48000 Hz gives 48000; with the device closed, the session's
    // rate stands in.
    const double deviceRate = hal.isDeviceOpen() ? hal.sampleRate() : AudioSession::shared().sampleRate();
    const uint32_t channels = std::max(1u, m_outputStreamFormat.channelsPerFrame);
    if (VNSampleFormat::kindOf(m_outputStreamFormat) == VNSampleKind::Unsupported
        || channels > AudioBufferList::kMaxBuffers) {
        logLine("Error kAudioUnitProperty_StreamFormat on Input Audio Unit. %s",
            describe({ "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported, "unsupported stream format" })
                .c_str());
        return false;
    }
    // For example, a 44100 Hz unit on a 48000 Hz device: the converter outputs this unit's format
    // and pulls Capture at 48000 Hz float. Neither buffer store is allocated on this path, since
    // `render` forwards before using them.
    if (m_outputStreamFormat.sampleRate != deviceRate) {
        auto converter = std::make_shared<VNConverterAudioUnit>();
        converter->setOutputStreamFormat(&m_outputStreamFormat);
        converter->attach(std::make_shared<Capture>(this, deviceRate, channels));
        // This goes through the base class, because this class's own `attach` refuses everything.
        VNAudioUnit::attach(converter);
    } else if (!m_float.allocate(channels, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_owned.allocate(VNSampleFormat::bufferCount(m_outputStreamFormat),
            kVNMaximumFramesPerSlice * m_outputStreamFormat.bytesPerFrame)) {
        return false;
    }
    return VNAudioUnit::initialize();
}

void VNInputAudioUnit::uninitialize()
{
    VNAudioUnit::uninitialize();
    // A local copy holds the converter while it is detached, which clears the provider for the
    // next `initialize`.
    if (const std::shared_ptr<VNAudioUnit> converter = m_provider)
        VNAudioUnit::detach(converter.get());
    m_float.release();
    m_owned.release();
}

VNStatus VNInputAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // The converter already produces this unit's format, so nothing more is done here.
    if (m_provider)
        return m_provider->render(ioData, frames, timestamp, flags);
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const VNSampleKind kind = VNSampleFormat::kindOf(m_outputStreamFormat);
    const uint32_t channels = m_outputStreamFormat.channelsPerFrame;
    const uint32_t buffers = VNSampleFormat::bufferCount(m_outputStreamFormat);
    // Before `initialize`, the result is an error flagged as silence; after it, an unsupported
    // format is plain silence.
    if (!initialized() || m_float.empty() || kind == VNSampleKind::Unsupported) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return initialized() ? 0 : kVNAudioUnitErr_Uninitialized;
    }
    if (ioData->numberBuffers < buffers)
        return kVNAudioUnitErr_FormatNotSupported;
    float* captured[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < channels; ++c)
        captured[c] = m_float.floats(c);
    // When `heard` is false, `readInput` has already zeroed the captured slices, so the conversion
    // below writes silence.
    const bool heard = VNInputOutputAudioUnit::sharedInstance()->readInput(this, captured, channels, frames) > 0;

    // Into this unit's format, in the caller's memory or, without any, in its own.
    const bool interleaved = !m_outputStreamFormat.isNonInterleaved();
    const uint32_t bytes = VNSampleFormat::bytesPerSample(kind);
    const uint32_t stride = VNSampleFormat::sampleStride(m_outputStreamFormat);
    // The bytes each buffer needs are frames × sample bytes × stride; for example, 512 frames of
    // 2-byte samples at stride 2 need 2048 bytes.
    const size_t bufferBytes = size_t(frames) * bytes * stride;
    for (uint32_t b = 0; b < buffers; ++b) {
        AudioBuffer& buffer = ioData->buffers[b];
        // Memory that is missing or too small is replaced by this unit's own, and the caller reads
        // the samples through the pointer left in its list.
        if (!buffer.data || buffer.dataByteSize < bufferBytes)
            buffer.data = m_owned.buffer(b);
        buffer.dataByteSize = uint32_t(bufferBytes);
    }
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& buffer = ioData->buffers[interleaved ? 0 : c];
        // Interleaved channels share buffer 0, with channel c starting c × bytes in; otherwise
        // each channel writes its own buffer.
        void* destination = static_cast<uint8_t*>(buffer.data) + (interleaved ? c * bytes : 0);
        VNSampleFormat::fromFloat(kind, captured[c], destination, stride, frames);
    }
    // A device without input (none would open) gives silence, said so too.
    if (heard)
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}

// This is static because publishing belongs to the single shared unit, not to any one input unit.
bool VNInputAudioUnit::publish() { return VNInputOutputAudioUnit::sharedInstance()->publish(); }

bool VNInputAudioUnit::bypassesVoiceProcessing() const
{
    return VNInputOutputAudioUnit::sharedInstance()->bypassesVoiceProcessing();
}

// The shared unit's `openDevice` compares these switches with those the device was opened with,
// and opens it again on a change.
void VNInputAudioUnit::setBypassesVoiceProcessing(bool bypass)
{
    VNInputOutputAudioUnit::sharedInstance()->setBypassesVoiceProcessing(bypass);
}

bool VNInputAudioUnit::AGCEnabled() const { return VNInputOutputAudioUnit::sharedInstance()->AGCEnabled(); }

void VNInputAudioUnit::setAGCEnabled(bool enabled) { VNInputOutputAudioUnit::sharedInstance()->setAGCEnabled(enabled); }
