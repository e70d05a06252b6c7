#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The end of every bus and track chain of a session graph, and one per channel of a
// multi-channel chain: a demux that knows the bus or track it carries and, after a
// channel split, which channel.

#include "KRBusRelationship.h"
#include "VNDemuxAudioUnit.h"

class KRBusDemuxAudioUnit : public VNDemuxAudioUnit, public KRBusRelationship {
public:
    KRBusDemuxAudioUnit() = default;
    ~KRBusDemuxAudioUnit() override;
};
