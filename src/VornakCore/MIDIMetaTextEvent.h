#pragma once

#include "MIDIMetaEvent.h"

#include <string>

namespace MIDI {

// Text, copyright notice, track name and marker events: the data as a byte string.
class MetaTextEvent : public MetaEvent {
public:
    MetaTextEvent(uint64_t delta, int32_t type, const uint8_t* bytes, size_t length)
        : MetaEvent(delta, type)
        , m_text(reinterpret_cast<const char*>(bytes), length)
    {
    }

    const std::string& text() const { return m_text; }

    bool serialize(Bytes& out) const override;
    using Event::print;
    void print(std::ostream& out) const override;

private:
    std::string m_text;
};

} // namespace MIDI
