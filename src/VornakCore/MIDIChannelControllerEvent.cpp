/*
 * Prints a control change by controller number, naming five common controllers, then its value.
 */
#include "MIDIChannelControllerEvent.h"

#include <ostream>

namespace MIDI {

void ChannelControllerEvent::print(std::ostream& out) const
{
    switch (m_controller) {
    case 0:
        out << "\tBank Select\n";
        break;
    case 7:
        out << "\tMain Volume\n";
        break;
    case 10:
        out << "\tPan\n";
        break;
    case 32:
        out << "\tLSB For Controller 0\n";
        break;
    case 93:
        out << "\tEffect 3 Depth (Chorus Depth)\n";
        break;
    default:
        // Switches back to decimal afterwards, so the value on the next line prints in decimal.
        out << "\tUnknown Controller Event 0x" << std::hex << m_controller << std::dec << '\n';
        break;
    }
    out << "\t\tValue: " << m_value << '\n';
}

} // namespace MIDI
