/*
 * Writes and reads MIDI variable-length quantities, seven bits a byte, with the high bit set on
 * every byte but the last.
 */
#include "MIDIBytes.h"

namespace MIDI {

bool appendVariableLength(Bytes& out, uint64_t value)
{
    if (value > kMaxVariableLength)
        return false;
    int groups = 1;
    // Counts the 7-bit groups needed. For 200 (0xC8), 200>>7 is 1, so there are two groups; the
    // check stops at four, which is what kMaxVariableLength allows.
    while (groups < 4 && (value >> (7 * groups)) != 0)
        ++groups;
    for (int group = groups - 1; group > 0; --group)
        out.push_back(uint8_t(0x80 | ((value >> (7 * group)) & 0x7F)));
    out.push_back(uint8_t(value & 0x7F));
    return true;
}

// For the bytes 0x81 0x48: result becomes 1, then (1<<7)|0x48 = 200. On false, value is untouched
// and position equals length.
bool readVariableLength(const uint8_t* bytes, size_t length, size_t& position, uint64_t& value)
{
    uint64_t result = 0;
    while (position < length) {
        const uint8_t byte = bytes[position++];
        result = (result << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            value = result;
            return true;
        }
    }
    return false;
}

} // namespace MIDI
