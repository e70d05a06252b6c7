#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The mixer of one bus of a session graph. Its inputs are connections of bus demuxes;
// in the graphs with a clock each takes its gains from the KRTrackGain of the output or
// send it carries.

#include "KRBusRelationship.h"
#include "VNMixerAudioUnit.h"

class KRBusMixerAudioUnit : public VNMixerAudioUnit, public KRBusRelationship {
public:
    KRBusMixerAudioUnit() = default;
    ~KRBusMixerAudioUnit() override;
};
