/*
 * Holds the three 16-bit header fields: format, track count and division. They are read big-endian
 * from a payload and written back only when each value fits in 16 bits.
 */
#include "MIDIHeader.h"

namespace MIDI {

// The caller must supply at least Header::kPayloadLength bytes; readChunk checks this before
// calling.
Header::Header(const uint8_t* payload)
    : m_format(readUInt16(payload))
    , m_numberOfTracks(readUInt16(payload + 2))
    , m_division(readUInt16(payload + 4))
{
}

bool Header::serialize(Bytes& out) const
{
    // All three fields are validated before any byte is appended, so out is unchanged when this
    // returns false.
    for (int32_t value : { m_format, m_numberOfTracks, m_division })
        if (value < 0 || value > 0xFFFF)
            return false;
    appendUInt16(out, uint16_t(m_format));
    appendUInt16(out, uint16_t(m_numberOfTracks));
    appendUInt16(out, uint16_t(m_division));
    return true;
}

} // namespace MIDI
