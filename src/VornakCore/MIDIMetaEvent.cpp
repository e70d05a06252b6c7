/*
 * Writes a meta event as its delta, 0xFF, type, length and data, and gives the base class an empty
 * payload, so subclasses pass their own bytes to serializeWithData.
 */
#include "MIDIMetaEvent.h"

#include <ostream>

namespace MIDI {

bool MetaEvent::serializeWithData(Bytes& out, const uint8_t* data, uint64_t length) const
{
    // This type check happens before anything is appended to out.
    if (m_type < 0 || m_type > 0x7F)
        return false;
    if (!appendVariableLength(out, delta()))
        return false;
    out.push_back(0xFF);
    out.push_back(uint8_t(m_type));
    if (!appendVariableLength(out, length))
        return false;
    appendBytes(out, data, size_t(length));
    return true;
}

bool MetaEvent::serialize(Bytes& out) const { return serializeWithData(out, nullptr, 0); }

void MetaEvent::print(std::ostream& out) const
{
    out << "\tInvalid Meta Event 0x" << std::hex << m_type << std::dec << '\n';
}

} // namespace MIDI
