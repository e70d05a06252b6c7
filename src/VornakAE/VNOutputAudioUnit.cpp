#include "VNOutputAudioUnit.h"

#include "VNInputOutputAudioUnit.h"

bool VNOutputAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    if (m_provider)
        m_outputStreamFormat = *m_provider->outputStreamFormat();
    m_deviceError = {};
    // The device first: the graph's inputs read at the rate it runs at.
    if (!VNInputOutputAudioUnit::sharedInstance()->openDevice(m_outputStreamFormat.sampleRate, &m_deviceError))
        return false;
    return VNAudioUnit::initialize();
}

void VNOutputAudioUnit::uninitialize()
{
    if (running())
        stop();
    if (running())
        return; // a stuck device cycle may still render the graph: it stays whole
    VNAudioUnit::uninitialize();
}

bool VNOutputAudioUnit::start()
{
    if (running())
        return VNAudioUnit::start(); // logs
    if (!m_provider || !initialized() || !VNAudioUnit::start())
        return false;
    if (!VNInputOutputAudioUnit::sharedInstance()->play(shared_from_this())) {
        VNAudioUnit::stop();
        return false;
    }
    return true;
}

void VNOutputAudioUnit::stop()
{
    if (!running()) {
        VNAudioUnit::stop(); // logs
        return;
    }
    VNInputOutputAudioUnit& device = *VNInputOutputAudioUnit::sharedInstance();
    if (device.plays(this))
        device.play(nullptr);
    // The graph stops once the device has left it; a device stuck in a cycle may come
    // back to it, so it runs on until the caller stops it again.
    if (!device.waitForHandOver())
        return;
    VNAudioUnit::stop();
}

VNStatus VNOutputAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    return m_provider->render(ioData, frames, timestamp, flags);
}

float VNOutputAudioUnit::volume() const { return VNInputOutputAudioUnit::sharedInstance()->outputVolume(); }
void VNOutputAudioUnit::setVolume(float volume) { VNInputOutputAudioUnit::sharedInstance()->setOutputVolume(volume); }
bool VNOutputAudioUnit::muted() const { return VNInputOutputAudioUnit::sharedInstance()->outputMuted(); }
void VNOutputAudioUnit::setMuted(bool muted) { VNInputOutputAudioUnit::sharedInstance()->setOutputMuted(muted); }
