/*
 * Encodes a channel message as delta, status byte and one or two data bytes, and prints a readable
 * form chosen by the type nibble.
 */
#include "MIDIChannelEvent.h"

#include <ostream>

namespace MIDI {

bool ChannelEvent::serialize(Bytes& out, bool omitStatus) const
{
    // Every range check runs before anything is appended, and appendVariableLength appends nothing
    // when it fails, so out is unchanged whenever this returns false.
    if (m_type < 0x8 || m_type > 0xF || m_channel < 0 || m_channel > 0xF)
        return false;
    const bool twoBytes = hasSecondDataByte(m_type);
    // Data bytes must have bit 7 clear, so they run from 0 to 127. A one-byte message ignores
    // param2 entirely.
    if (m_param1 < 0 || m_param1 > 0x7F || (twoBytes && (m_param2 < 0 || m_param2 > 0x7F)))
        return false;
    if (!appendVariableLength(out, delta()))
        return false;
    // The status byte is the type in the high nibble and the channel in the low nibble, e.g. type
    // 0x9 with channel 2 gives 0x92.
    if (!omitStatus)
        out.push_back(uint8_t((m_type << 4) | m_channel));
    out.push_back(uint8_t(m_param1));
    if (twoBytes)
        out.push_back(uint8_t(m_param2));
    return true;
}

void ChannelEvent::print(std::ostream& out) const
{
    // Type 0x0 is never accepted by serialize, but it still prints here as invalid.
    switch (m_type) {
    case 0x0:
        out << "\tInvalid MIDI Channel Event\n";
        break;
    case 0x8:
        out << "\tEnd Note " << m_param1 << "\n\t\tVelocity: " << m_param2 << '\n';
        break;
    case 0x9:
        out << "\tStart Note " << m_param1 << "\n\t\tVelocity: " << m_param2 << '\n';
        break;
    case 0xA:
        out << "\tNote Aftertouch" << m_param1 << "\n\t\tValue: " << m_param2 << '\n';
        break;
    case 0xB:
        // Controller and value print in hex, and decimal is restored before the line ends so later
        // output is not affected.
        out << "\tController Event\n\t\tChannel: " << m_channel << "\n\t\tType: 0x" << std::hex << m_param1
            << "\n\t\tValue: 0x" << m_param2 << std::dec << '\n';
        break;
    case 0xC:
        out << "\tProgram Change to " << m_param1 << '\n';
        break;
    case 0xD:
        out << "\tChannel Aftertouch\n\t\tValue: " << m_param1 << '\n';
        break;
    case 0xE:
        out << "\tPitch Bend\n\t\tPitch Value (MSB): " << m_param1 << "\n\t\tPitch Value (LSB): " << m_param2 << '\n';
        break;
    default:
        out << "\tUnknown MIDI Channel Event\n\t\tCommand: 0x" << std::hex << m_type << std::dec
            << "\n\t\tChannel: " << m_channel << "\n\t\tParam 1: 0x" << std::hex << m_param1 << "\n\t\tParam 2: 0x"
            << m_param2 << std::dec << '\n';
        break;
    }
}

} // namespace MIDI
