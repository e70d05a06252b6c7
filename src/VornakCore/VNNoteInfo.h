#pragma once

#include <cstddef>
#include <cstdint>

// Ticks in one beat (a quarter note) of a music segment.
inline constexpr int32_t kVNTicksPerBeat = 3840;

// One note of a music segment, a plain 16-byte record kept in contiguous arrays and
// stored as raw bytes (native byte order), so the layout is fixed.
struct VNNoteInfo {
    int32_t beat = 0; // beat of the start, from the segment's start
    int32_t tick = 0; // within that beat, 0 to kVNTicksPerBeat - 1
    int32_t duration = 0; // ticks
    uint8_t note = 0; // MIDI note number
    uint8_t velocity = 0; // MIDI velocity
    uint16_t reserved = 0;

    // Start in ticks from the segment's start; 64 bits so no beat overflows it.
    int64_t position() const { return int64_t(beat) * kVNTicksPerBeat + tick; }
    bool operator==(const VNNoteInfo&) const = default;
};

static_assert(sizeof(VNNoteInfo) == 16, "VNNoteInfo is stored as 16-byte records");
static_assert(offsetof(VNNoteInfo, beat) == 0 && offsetof(VNNoteInfo, tick) == 4 && offsetof(VNNoteInfo, duration) == 8
        && offsetof(VNNoteInfo, note) == 12 && offsetof(VNNoteInfo, velocity) == 13
        && offsetof(VNNoteInfo, reserved) == 14,
    "VNNoteInfo field order is part of the stored format");
