#pragma once

#include "MIDIMetaEvent.h"

namespace MIDI {

// A meta event whose data is one big-endian number (the tempo, 0x51). The length is
// kept so that the event writes back in as many bytes as it was read: the standard
// tempo has three, files of earlier versions carry one.
class MetaNumberEvent : public MetaEvent {
public:
    // value: the bytes as one big-endian number (only the last four count).
    MetaNumberEvent(uint64_t delta, int32_t type, const uint8_t* bytes, uint64_t length);

    uint32_t value() const { return m_value; }
    uint64_t length() const { return m_length; }

    bool serialize(Bytes& out) const override;
    using Event::print;
    void print(std::ostream& out) const override;

private:
    uint32_t m_value = 0;
    uint64_t m_length;
};

} // namespace MIDI
