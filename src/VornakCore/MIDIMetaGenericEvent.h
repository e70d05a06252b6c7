#pragma once

#include "MIDIMetaEvent.h"

namespace MIDI {

// A meta event kept as its raw data bytes (every type without a class of its own).
class MetaGenericEvent : public MetaEvent {
public:
    MetaGenericEvent(uint64_t delta, int32_t type, const uint8_t* bytes, int32_t length);
    // length zero bytes, to be filled with setByteAt.
    MetaGenericEvent(uint64_t delta, int32_t type, int32_t length);

    int32_t length() const { return int32_t(m_data.size()); }
    // Bytes past the end read as 0 and are not written: a short event from a file
    // never makes a reader step outside its data.
    uint8_t byteAt(int32_t index) const;
    void setByteAt(int32_t index, uint8_t value);
    const Bytes& data() const { return m_data; }

    bool serialize(Bytes& out) const override;
    using Event::print;
    void print(std::ostream& out) const override;

private:
    Bytes m_data;
};

} // namespace MIDI
