#pragma once

#include "MIDIEvent.h"

namespace MIDI {

// A channel voice message (types 0x8 to 0xE), or a status byte 0xF1 to 0xFE read as
// type 0xF. Program change (0xC) and channel pressure (0xD) carry one data byte.
class ChannelEvent : public Event {
public:
    ChannelEvent(uint64_t delta, int32_t type, int32_t channel, int32_t param1, int32_t param2)
        : Event(delta)
        , m_type(type)
        , m_channel(channel)
        , m_param1(param1)
        , m_param2(param2)
    {
    }
    ChannelEvent(const ChannelEvent&) = default;

    // The status byte's high nibble and low nibble.
    uint8_t type() const { return uint8_t(m_type); }
    int32_t channel() const { return m_channel; }
    int32_t param1() const { return m_param1; }
    int32_t param2() const { return m_param2; }

    // Whether the message carries a second data byte.
    static bool hasSecondDataByte(int32_t type) { return type != 0xC && type != 0xD; }

    int kind() const override { return kChannel; }
    bool serialize(Bytes& out) const override { return serialize(out, false); }
    // With omitStatus the status byte is left out (running status: the writer of the
    // track decides when the previous event allows it).
    bool serialize(Bytes& out, bool omitStatus) const;
    using Event::print;
    void print(std::ostream& out) const override;

private:
    int32_t m_type;
    int32_t m_channel;
    int32_t m_param1;
    int32_t m_param2;
};

} // namespace MIDI
