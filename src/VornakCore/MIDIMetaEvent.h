#pragma once

#include "MIDIEvent.h"

namespace MIDI {

// Meta types the classes give a meaning to.
inline constexpr int32_t kMetaText = 0x01;
inline constexpr int32_t kMetaCopyright = 0x02;
inline constexpr int32_t kMetaTrackName = 0x03;
inline constexpr int32_t kMetaMarker = 0x06;
inline constexpr int32_t kMetaEndOfTrack = 0x2F;
inline constexpr int32_t kMetaTempo = 0x51;
inline constexpr int32_t kMetaTimeSignature = 0x58;

// A meta event (status 0xFF). The base class carries no data; a plain one writes
// an empty meta event of its type.
class MetaEvent : public Event {
public:
    MetaEvent(uint64_t delta, int32_t type)
        : Event(delta)
        , m_type(type)
    {
    }

    int32_t type() const { return m_type; }

    int kind() const override { return kMeta; }
    bool serialize(Bytes& out) const override;
    using Event::print;
    void print(std::ostream& out) const override;

protected:
    // Appends delta, 0xFF, the type, the length as a quantity and the data.
    bool serializeWithData(Bytes& out, const uint8_t* data, uint64_t length) const;

private:
    int32_t m_type;
};

} // namespace MIDI
