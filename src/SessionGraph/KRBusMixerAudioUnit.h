#pragma once

// The mixer of one bus of a session graph. Its inputs are connections of bus demuxes;
// the output routes of tracks take their gains from the track's KRTrackGain.

#include "KRBusRelationship.h"
#include "VNMixerAudioUnit.h"

class KRBusMixerAudioUnit : public VNMixerAudioUnit, public KRBusRelationship {
public:
    KRBusMixerAudioUnit() = default;
    ~KRBusMixerAudioUnit() override;
};
