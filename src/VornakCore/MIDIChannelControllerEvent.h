#pragma once

#include "MIDIChannelEvent.h"

namespace MIDI {

// A control change (type 0xB); param1 and param2 hold the controller and the value too.
class ChannelControllerEvent : public ChannelEvent {
public:
    ChannelControllerEvent(uint64_t delta, int32_t channel, int32_t controller, int32_t value)
        : ChannelEvent(delta, 0xB, channel, controller, value)
        , m_controller(controller)
        , m_value(value)
    {
    }

    int32_t controller() const { return m_controller; }
    int32_t value() const { return m_value; }

    using Event::print;
    void print(std::ostream& out) const override;

private:
    int32_t m_controller;
    int32_t m_value;
};

} // namespace MIDI
