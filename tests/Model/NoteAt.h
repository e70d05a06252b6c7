#pragma once

#include "VNNoteInfo.h"

// A note starting at an absolute tick (3840 per beat), for tests.
inline VNNoteInfo noteAt(int64_t position, int32_t duration, uint8_t number, uint8_t velocity = 100)
{
    VNNoteInfo info;
    info.beat = int32_t(position / kVNTicksPerBeat);
    info.tick = int32_t(position % kVNTicksPerBeat);
    info.duration = duration;
    info.note = number;
    info.velocity = velocity;
    return info;
}
