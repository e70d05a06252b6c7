#pragma once

#include "MIDIChunk.h"

#include <cstdint>

namespace MIDI {

// The "MThd" chunk: format, number of tracks and division, three big-endian 16-bit values.
class Header : public Chunk {
public:
    static constexpr size_t kPayloadLength = 6;

    Header() = default;
    // From a payload of at least kPayloadLength bytes (the caller checks); bytes after
    // the sixth belong to later versions of the format and are ignored.
    explicit Header(const uint8_t* payload);

    int32_t format() const { return m_format; }
    int32_t numberOfTracks() const { return m_numberOfTracks; }
    int32_t division() const { return m_division; }
    void setNumberOfTracks(int32_t count) { m_numberOfTracks = count; }
    void setDivision(int32_t division) { m_division = division; }

    // Ticks per quarter note, or 0 for a time-code division (bit 15 set).
    int32_t ticksPerQuarterNote() const { return (m_division & 0x8000) ? 0 : (m_division & 0x7FFF); }

    bool serialize(Bytes& out) const override;

private:
    int32_t m_format = 0;
    int32_t m_numberOfTracks = 0;
    int32_t m_division = 0;
};

} // namespace MIDI
