#pragma once

// The mixer of one bus of a session graph. Its inputs are connections of bus demuxes.
//
// The gain message is looked up among the inputs by the unit that delivered it; in
// the graphs the factory builds that unit is a demux while the inputs are its
// connections, so the message changes no input volume: the heard gains are set by the
// automation unit and the model through the factory's route tables, and the message
// must not disturb them. It goes no further downstream.

#include "KRBusRelationship.h"
#include "VNMixerAudioUnit.h"

class KRBusMixerAudioUnit : public VNMixerAudioUnit, public KRBusRelationship {
public:
    KRBusMixerAudioUnit() = default;
    ~KRBusMixerAudioUnit() override;

    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override;
};
