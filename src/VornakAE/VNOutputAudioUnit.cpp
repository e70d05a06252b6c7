#include "VNOutputAudioUnit.h"

#include "AudioSession.h"
#include "VNConverterAudioUnit.h"
#include "VNInputOutputAudioUnit.h"

bool VNOutputAudioUnit::initialize()
{
    if (_attachedToHal)
        return VNAudioUnit::initialize();
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    _attachedToHal = true;
    if (m_provider)
        m_outputStreamFormat = *m_provider->outputStreamFormat();

    // Ask for the graph's rate; the device may run at another (JACK's is fixed).
    AudioSession& session = AudioSession::shared();
    session.setPreferredSampleRate(m_outputStreamFormat.sampleRate, nullptr);
    const double hardwareRate = session.sampleRate();
    if (m_outputStreamFormat.sampleRate == hardwareRate) {
        hal.attach(shared_from_this());
    } else {
        auto converter = std::make_shared<VNConverterAudioUnit>();
        StreamDescription deviceFormat = m_outputStreamFormat;
        deviceFormat.sampleRate = hardwareRate;
        converter->setOutputStreamFormat(&deviceFormat);
        hal.attach(converter);
        hal.m_providerConverts = true;
        converter->attach(shared_from_this());
    }

    const std::shared_ptr<VNAudioUnit> halProvider = hal.provider();
    if (halProvider && halProvider->initialize() && hal.initialize())
        return true;
    if (initialized())
        VNAudioUnit::uninitialize();
    hal.detach(halProvider.get());
    if (halProvider && halProvider.get() != this)
        halProvider->detach(this);
    _attachedToHal = false;
    return false;
}

void VNOutputAudioUnit::uninitialize()
{
    if (_attachedToHal) {
        _attachedToHal = false;
        VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
        hal.uninitialize();
        const std::shared_ptr<VNAudioUnit> halProvider = hal.provider();
        hal.detach(halProvider.get());
        // A converter of ours lets go of this unit too, even if someone still holds it.
        if (halProvider && halProvider.get() != this)
            halProvider->detach(this);
    }
    VNAudioUnit::uninitialize();
}

bool VNOutputAudioUnit::start()
{
    if (_startedFromHal)
        return VNAudioUnit::start();
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    const std::shared_ptr<VNAudioUnit> halProvider = hal.provider();
    if (!halProvider)
        return false;
    _startedFromHal = true;
    // The microphone side starts the shared unit too while the graph starts; the
    // device waits until every unit of the graph is running.
    hal.m_deferStart = true;
    const bool graphStarted = halProvider->start();
    hal.m_deferStart = false;
    if (!graphStarted) {
        _startedFromHal = false;
        return false;
    }
    return hal.start();
}

void VNOutputAudioUnit::stop()
{
    if (!_startedFromHal) {
        VNAudioUnit::stop();
        return;
    }
    _startedFromHal = false;
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    // The device first: a graph that stops while the device pulls it races.
    hal.stop();
    if (const std::shared_ptr<VNAudioUnit> halProvider = hal.provider(); halProvider && halProvider->running())
        halProvider->stop();
}

VNStatus VNOutputAudioUnit::render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                                   uint32_t* flags) noexcept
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
