/*
 * Handles the gain message by multiplying its value by the bus volume (1 with no bus) and setting
 * that volume on each input that is the delivering unit; other messages go to the plain mixer.
 */
#include "KRBusMixerAudioUnit.h"

#include "KRSoundBus.h"

KRBusMixerAudioUnit::~KRBusMixerAudioUnit() = default;

VNStatus KRBusMixerAudioUnit::processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit)
{
    if (message != KRAudioUnitMessageGain)
        return VNMixerAudioUnit::processMessage(message, argument, sender, lastUnit);
    if (!argument)
        return 0;
    // With a gain of 0.5 and a bus volume of 0.8, any matching input gets 0.4.
    const float volume = *static_cast<const float*>(argument) * (bus() ? bus()->volume() : 1.0f);
    const auto& inputs = providers();
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].get() == lastUnit)
            setVolume(volume, i);
    return 0;
}
