/*
 * Drives a sound device from the unit's provider. `initialize` opens the device at the provider's
 * rate and channel count, and records whether the provider's format lets the device's own buffers
 * be pulled directly. Each device cycle then pulls the provider into the device's per-channel
 * float memory, and zeroes every channel it could not fill. The unit's output format is replaced
 * by the float format the device granted.
 */
#include "VNGenericOutputAudioUnit.h"

#include "Log.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <cstring>
#include <string>

VNGenericOutputAudioUnit::VNGenericOutputAudioUnit()
    : m_audioUnit(std::make_unique<AudioDevice>())
{
    // Until `initialize`, the unit offers stereo float at 44100 Hz, the format used when no
    // provider is attached.
    const StreamDescription format = VNSampleFormat::floatFormat(44100, 2);
    setOutputStreamFormat(&format);
}

VNGenericOutputAudioUnit::~VNGenericOutputAudioUnit()
{
    m_audioUnit->stop();
    m_audioUnit->close();
}

bool VNGenericOutputAudioUnit::initialize()
{
    // A repeated `initialize` leaves the open device alone and only asks the base class again.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    StreamDescription source = m_provider ? *m_provider->outputStreamFormat() : *outputStreamFormat();
    AudioDeviceRequest request;
    request.sampleRate = source.sampleRate > 0 ? source.sampleRate : 44100;
    // Clamped so that a zero-channel or over-wide format still opens a device `deviceCycle` can
    // list in one AudioBufferList; 0 channels opens 1.
    request.outputChannels = std::clamp(source.channelsPerFrame, 1u, AudioBufferList::kMaxBuffers);
    request.inputChannels = 0;
    // The default of 512 frames is capped at kVNMaximumFramesPerSlice, the most one pull may ask
    // for.
    request.bufferFrames = uint32_t(std::min<uint64_t>(m_bufferFrames, kVNMaximumFramesPerSlice));
    Error error;
    if (!m_audioUnit->open(m_options, request, &deviceCycle, this, &error)) {
        logLine("Error initializing input/output Audio Unit. %s", describe(error).c_str());
        m_initialized = false;
        return false;
    }
    // `deviceCycle` pulls only when all four hold. A differing rate is logged below but does not
    // stop the pull.
    m_formatMatches = VNSampleFormat::kindOf(source) == VNSampleKind::Float32
        && (source.isNonInterleaved() || source.channelsPerFrame == 1)
        && source.channelsPerFrame == m_audioUnit->outputChannels()
        && m_audioUnit->bufferFrames() <= kVNMaximumFramesPerSlice;
    if (!m_formatMatches || m_audioUnit->sampleRate() != source.sampleRate) {
        // Going on, as the device took what it could; unmatched channels play silence.
        const Error mismatch { "AudioDevice", -10868, "the device does not take the provider's format" };
        logLine("Error kAudioUnitProperty_StreamFormat on output Audio Unit. %s", describe(mismatch).c_str());
    }
    // For example, a 6-channel provider on a device that granted 2 channels at 48000 Hz leaves
    // this unit offering 2-channel float at 48000 Hz.
    StreamDescription granted = VNSampleFormat::floatFormat(m_audioUnit->sampleRate(), m_audioUnit->outputChannels());
    setOutputStreamFormat(&granted);
    return true;
}

void VNGenericOutputAudioUnit::uninitialize()
{
    if (initialized())
        m_audioUnit->close();
    VNAudioUnit::uninitialize();
}

bool VNGenericOutputAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    Error error;
    if (!m_audioUnit->start(&error)) {
        // The base state is undone so the unit does not report running without a running device.
        VNAudioUnit::stop();
        return false;
    }
    return true;
}

void VNGenericOutputAudioUnit::stop()
{
    // The device stops first, so no cycle pulls the provider while the base class stops.
    m_audioUnit->stop();
    VNAudioUnit::stop();
}

VNStatus VNGenericOutputAudioUnit::render(AudioBufferList*, uint64_t, const AudioTimeStamp*, uint32_t*) noexcept
{
    return -1;
}

void VNGenericOutputAudioUnit::deviceCycle(void* context, const AudioDeviceCycle& cycle)
{
    auto& self = *static_cast<VNGenericOutputAudioUnit*>(context);
    AudioBufferList list;
    // Capped at the list's fixed size; device channels beyond it are zeroed in the loop below.
    list.numberBuffers = std::min(cycle.outputChannels, AudioBufferList::kMaxBuffers);
    for (uint32_t c = 0; c < list.numberBuffers; ++c)
        list.buffers[c] = { 1, uint32_t(cycle.frames * sizeof(float)), cycle.output[c] };
    uint32_t flags = 0;
    VNStatus status = -1;
    // `status` starts at -1, so with no provider or an unmatched format every channel below is
    // zeroed.
    if (self.m_provider && self.m_formatMatches) {
        AudioTimeStamp timestamp;
        timestamp.sampleTime = double(cycle.sampleTime);
        timestamp.hostTime = cycle.hostTime;
        timestamp.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        status = pull(*self.m_provider, &list, cycle.frames, &timestamp, &flags);
    }
    // The device must get every channel: silence, failure or a unit that handed out
    // its own memory are all resolved here.
    for (uint32_t c = 0; c < cycle.outputChannels; ++c) {
        // A silence flag zeroes a channel even if the provider wrote into it; a provider that
        // swapped in its own pointer has its samples copied back.
        if (status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence) || c >= list.numberBuffers)
            std::memset(cycle.output[c], 0, cycle.frames * sizeof(float));
        else if (list.buffers[c].data != cycle.output[c])
            std::memcpy(cycle.output[c], list.buffers[c].data, cycle.frames * sizeof(float));
    }
}
