/*
 * Meters the graph's output per channel by rendering it through an inner chain built in
 * initialize: a delegating unit whose delegate is this meter pulls the provider, a one-channel
 * demux feeds a mixer with one input per provider channel, and render returns that mixer's output.
 * The level getters and the metering switch forward to the mixer, falling back to silence and the
 * stored flag while no chain exists.
 */
#include "KRMasterVolumeMeterAudioUnit.h"

#include "VNDelegatingAudioUnit.h"
#include "VNDemuxAudioUnit.h"
#include "VNMixerAudioUnit.h"

KRMasterVolumeMeterAudioUnit::KRMasterVolumeMeterAudioUnit() = default;

KRMasterVolumeMeterAudioUnit::~KRMasterVolumeMeterAudioUnit()
{
    if (m_channelMixer && m_channelMixer->initialized())
        m_channelMixer->uninitialize();
    m_channelMixer.reset();
}

bool KRMasterVolumeMeterAudioUnit::initialize()
{
    // A second initialize does not rebuild the chain; it only passes to the base unit.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    // Without a provider the chain is shaped from the meter's own output format, and the delegate
    // then renders silence.
    const StreamDescription providerFormat = m_provider ? *m_provider->outputStreamFormat() : *outputStreamFormat();
    auto delegating = std::make_shared<VNDelegatingAudioUnit>();
    delegating->setDelegate(this);
    delegating->setOutputStreamFormat(&providerFormat);
    StreamDescription single = *outputStreamFormat();
    single.channelsPerFrame = 1;
    auto demux = std::make_shared<VNDemuxAudioUnit>();
    demux->setOutputStreamFormat(&single);
    demux->attach(delegating);
    auto mixer = std::make_shared<VNMixerAudioUnit>();
    mixer->setOutputStreamFormat(outputStreamFormat());
    // One mixer input per provider channel, all fed by the same demux; a stereo provider gives
    // inputs 0 and 1, which the pans below send hard left and hard right.
    for (uint32_t c = 0; c < providerFormat.channelsPerFrame; ++c)
        mixer->attach(demux);
    // On failure the base initialisation is undone and m_channelMixer stays empty, so render
    // reports the unit uninitialised.
    if (!mixer->initialize()) {
        VNAudioUnit::uninitialize();
        return false;
    }
    mixer->setPan(-1.0f, 0);
    mixer->setPan(1.0f, 1);
    mixer->setMeteringEnabled(true);
    // Every fresh chain starts with metering on, whatever was set before.
    m_metering = true;
    m_channelMixer = std::move(mixer);
    return true;
}

void KRMasterVolumeMeterAudioUnit::uninitialize()
{
    if (m_channelMixer) {
        if (m_channelMixer->initialized())
            m_channelMixer->uninitialize();
        m_channelMixer.reset();
    }
    VNAudioUnit::uninitialize();
}

bool KRMasterVolumeMeterAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    // Without a chain the start fails even though the base unit started.
    return m_channelMixer ? m_channelMixer->start() : false;
}

void KRMasterVolumeMeterAudioUnit::stop()
{
    if (m_channelMixer)
        m_channelMixer->stop();
    VNAudioUnit::stop();
}

VNStatus KRMasterVolumeMeterAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_channelMixer)
        return kVNAudioUnitErr_Uninitialized;
    return m_channelMixer->render(ioData, frames, timestamp, flags);
}

VNStatus KRMasterVolumeMeterAudioUnit::audioUnit(VNDelegatingAudioUnit*, AudioBufferList* ioData, uint64_t frames,
    const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    return m_provider->render(ioData, frames, timestamp, flags);
}

void KRMasterVolumeMeterAudioUnit::setMeteringEnabled(bool enabled)
{
    m_metering = enabled;
    if (m_channelMixer)
        m_channelMixer->setMeteringEnabled(enabled);
}

bool KRMasterVolumeMeterAudioUnit::meteringEnabled() const
{
    // Reads the mixer's own switch while the chain exists, else the last value set.
    return m_channelMixer ? m_channelMixer->isMeteringEnabled() : m_metering;
}

float KRMasterVolumeMeterAudioUnit::postAveragePowerOfTrack(size_t channel) const
{
    return m_channelMixer ? m_channelMixer->postAveragePowerOfTrack(channel) : VNMixerAudioUnit::kSilenceDecibels;
}

float KRMasterVolumeMeterAudioUnit::preAveragePowerOfTrack(size_t channel) const
{
    return m_channelMixer ? m_channelMixer->preAveragePowerOfTrack(channel) : VNMixerAudioUnit::kSilenceDecibels;
}

float KRMasterVolumeMeterAudioUnit::prePeakHoldLevelOfTrack(size_t channel) const
{
    return m_channelMixer ? m_channelMixer->prePeakHoldLevelOfTrack(channel) : VNMixerAudioUnit::kSilenceDecibels;
}

float KRMasterVolumeMeterAudioUnit::postPeakHoldLevelOfTrack(size_t channel) const
{
    return m_channelMixer ? m_channelMixer->postPeakHoldLevelOfTrack(channel) : VNMixerAudioUnit::kSilenceDecibels;
}
