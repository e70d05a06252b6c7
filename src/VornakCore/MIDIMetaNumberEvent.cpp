/*
 * Folds a meta event's data into one big-endian number and writes it back in the same number of
 * bytes; print names only the tempo type.
 */
#include "MIDIMetaNumberEvent.h"

#include <ostream>

namespace MIDI {

MetaNumberEvent::MetaNumberEvent(uint64_t delta, int32_t type, const uint8_t* bytes, uint64_t length)
    : MetaEvent(delta, type)
    , m_length(length)
{
    // Each byte shifts the value left by eight: bytes 07 A1 20 give 0x07A120, which is 500000, and
    // the early bytes of a longer run fall off the top.
    for (uint64_t i = 0; i < length; ++i)
        m_value = (m_value << 8) | bytes[i];
}

bool MetaNumberEvent::serialize(Bytes& out) const
{
    // The data is rebuilt from the value; more than four bytes get leading zeros.
    if (m_length > kMaxVariableLength)
        return false;
    Bytes data(size_t(m_length), 0);
    for (uint64_t i = 0; i < m_length && i < 4; ++i)
        data[size_t(m_length - 1 - i)] = uint8_t(m_value >> (8 * i));
    return serializeWithData(out, data.data(), m_length);
}

void MetaNumberEvent::print(std::ostream& out) const
{
    if (type() == kMetaTempo)
        out << "\tSet Tempo\n\t\tMicroseconds/Quarter-note: " << m_value << '\n';
    else
        out << "\tUnknown Meta Number Event 0x" << std::hex << type() << "\n\t\t" << m_value << std::dec << '\n';
}

} // namespace MIDI
