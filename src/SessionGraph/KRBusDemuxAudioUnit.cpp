/*
 * Out-of-line destructor of the bus demux unit.
 */
#include "KRBusDemuxAudioUnit.h"

KRBusDemuxAudioUnit::~KRBusDemuxAudioUnit() = default;
