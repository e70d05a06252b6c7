/*
 * Keeps any meta event's data as raw bytes, with a negative length giving no bytes, and reads and
 * writes them only through the bounds-checked byteAt and setByteAt. serialize hands the bytes
 * unchanged to MetaEvent::serializeWithData, and print decodes a few types by byte position and
 * dumps the rest in hex.
 */
#include "MIDIMetaGenericEvent.h"

#include <ostream>

namespace MIDI {

MetaGenericEvent::MetaGenericEvent(uint64_t delta, int32_t type, const uint8_t* bytes, int32_t length)
    : MetaEvent(delta, type)
    , m_data(bytes, bytes + (length > 0 ? length : 0))
{
}

MetaGenericEvent::MetaGenericEvent(uint64_t delta, int32_t type, int32_t length)
    : MetaEvent(delta, type)
    , m_data(size_t(length > 0 ? length : 0), 0)
{
}

uint8_t MetaGenericEvent::byteAt(int32_t index) const
{
    return index >= 0 && size_t(index) < m_data.size() ? m_data[size_t(index)] : 0;
}

void MetaGenericEvent::setByteAt(int32_t index, uint8_t value)
{
    if (index >= 0 && size_t(index) < m_data.size())
        m_data[size_t(index)] = value;
}

bool MetaGenericEvent::serialize(Bytes& out) const { return serializeWithData(out, m_data.data(), m_data.size()); }

void MetaGenericEvent::print(std::ostream& out) const
{
    // Fields are read through byteAt, so a time signature with only two data bytes prints zeros
    // for the metronome and 32nds instead of reading past its data.
    switch (type()) {
    case 0x21:
        out << "\tMIDI Port\n\t\tPort: " << int(byteAt(0)) << '\n';
        break;
    case kMetaEndOfTrack:
        out << "\tEnd of Track\n";
        break;
    case kMetaTimeSignature:
        out << "\tTime Signature\n\t\tNumerator: " << int(byteAt(0)) << "\n\t\tDenominator: " << int(byteAt(1))
            << "\n\t\tMetronome: " << int(byteAt(2)) << "\n\t\t32nds: " << int(byteAt(3)) << '\n';
        break;
    case 0x59:
        out << "\tKey Signature\n\t\tKey: " << int(byteAt(0)) << "\n\t\tScale: " << int(byteAt(1)) << '\n';
        break;
    default:
        // std::hex stays set for the byte loop below and is undone by the std::dec after it.
        out << "\tGeneric Meta Event 0x" << std::hex << type() << '\n';
        for (uint8_t byte : m_data)
            out << "\t\t0x" << int(byte) << '\n';
        out << std::dec;
        break;
    }
}

} // namespace MIDI
