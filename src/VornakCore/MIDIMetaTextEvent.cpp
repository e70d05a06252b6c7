/*
 * Writes a text-type meta event's string back as its raw bytes and prints it under a label chosen
 * by its type; the string keeps any bytes, embedded zeros included, because its length is stored
 * with it.
 */
#include "MIDIMetaTextEvent.h"

#include <ostream>

namespace MIDI {

bool MetaTextEvent::serialize(Bytes& out) const
{
    return serializeWithData(out, reinterpret_cast<const uint8_t*>(m_text.data()), m_text.size());
}

void MetaTextEvent::print(std::ostream& out) const
{
    switch (type()) {
    case kMetaText:
        out << "\tText\n\t\t" << m_text;
        break;
    case kMetaCopyright:
        out << "\tCopyright\n\t\t" << m_text << '\n';
        break;
    case kMetaTrackName:
        out << "\tTrack Name: " << m_text << '\n';
        break;
    case kMetaMarker:
        out << "\tMaker: " << m_text << '\n';
        break;
    default:
        out << "\tUnknown Meta Text Event 0x" << std::hex << type() << std::dec << "\n\t\t" << m_text;
        break;
    }
}

} // namespace MIDI
