/*
 * Out-of-line destructor of the bus mixer unit.
 */
#include "KRBusMixerAudioUnit.h"

KRBusMixerAudioUnit::~KRBusMixerAudioUnit() = default;
