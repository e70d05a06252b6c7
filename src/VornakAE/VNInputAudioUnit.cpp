#include "VNInputAudioUnit.h"

#include "AudioSession.h"
#include "Log.h"
#include "VNConverterAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNSampleFormat.h"

#include <cstring>

bool VNInputAudioUnit::attach(const std::shared_ptr<VNAudioUnit>&)
{
    logLine("VNInputAudioUnit can't be attached to something");
    return false;
}

bool VNInputAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    const std::shared_ptr<VNInputOutputAudioUnit>& hal = VNInputOutputAudioUnit::sharedInstance();
    // The device has one rate for both directions: the microphone comes at the
    // rate the output side runs the device at.
    const double deviceRate = AudioSession::shared().sampleRate();
    if (m_outputStreamFormat.sampleRate == deviceRate) {
        if (VNAudioUnit::attach(hal))
            m_provider->setOutputStreamFormat(&m_outputStreamFormat);
    } else {
        auto converter = std::make_shared<VNConverterAudioUnit>();
        if (converter->attach(hal)) {
            hal->m_clientConverts = true;
            StreamDescription deviceFormat = m_outputStreamFormat;
            deviceFormat.sampleRate = deviceRate;
            hal->setOutputStreamFormat(&deviceFormat);
        }
        converter->setOutputStreamFormat(&m_outputStreamFormat);
        VNAudioUnit::attach(converter);
    }
    return VNAudioUnit::initialize();
}

void VNInputAudioUnit::uninitialize()
{
    VNAudioUnit::uninitialize();
    const std::shared_ptr<VNAudioUnit> provider = m_provider;
    if (!provider)
        return;
    // A converter of ours lets go of the shared unit too, even if someone else
    // still holds it: the next graph's input must find the shared unit free.
    const std::shared_ptr<VNInputOutputAudioUnit>& hal = VNInputOutputAudioUnit::sharedInstance();
    if (provider != hal)
        provider->detach(hal.get());
    VNAudioUnit::detach(provider.get());
}

VNStatus VNInputAudioUnit::render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                                  uint32_t* flags) noexcept
{
    if (m_provider)
        return m_provider->render(ioData, frames, timestamp, flags);
    // Refused by the shared unit: silence, written too for callers that ignore the bit.
    const uint32_t bytes = VNSampleFormat::bytesPerSample(VNSampleFormat::kindOf(m_outputStreamFormat));
    const uint32_t stride = VNSampleFormat::sampleStride(m_outputStreamFormat);
    for (uint32_t b = 0; b < ioData->numberBuffers; ++b) {
        AudioBuffer& buffer = ioData->buffers[b];
        if (buffer.data)
            std::memset(buffer.data, 0, std::min<size_t>(buffer.dataByteSize, size_t(frames) * bytes * stride));
    }
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}

bool VNInputAudioUnit::publish() { return VNInputOutputAudioUnit::sharedInstance()->publish(); }

bool VNInputAudioUnit::bypassesVoiceProcessing() const
{
    return VNInputOutputAudioUnit::sharedInstance()->bypassesVoiceProcessing();
}

void VNInputAudioUnit::setBypassesVoiceProcessing(bool bypass)
{
    VNInputOutputAudioUnit::sharedInstance()->setBypassesVoiceProcessing(bypass);
}

bool VNInputAudioUnit::AGCEnabled() const { return VNInputOutputAudioUnit::sharedInstance()->AGCEnabled(); }

void VNInputAudioUnit::setAGCEnabled(bool enabled) { VNInputOutputAudioUnit::sharedInstance()->setAGCEnabled(enabled); }
