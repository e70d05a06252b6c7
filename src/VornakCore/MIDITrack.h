#pragma once

#include "Error.h"
#include "MIDIChunk.h"
#include "MIDIEvent.h"

#include <memory>
#include <vector>

namespace MIDI {

// The "MTrk" chunk: an ordered list of events. The track owns its events, those it
// parsed and those added to it.
class Track : public Chunk {
public:
    Track() = default;

    // Parses every event of a payload. The payload comes from outside: every delta,
    // length and data byte is checked against the bytes there, and a payload that
    // runs out inside an event or gives a data byte before any status byte is refused
    // (nullptr, error filled). System-exclusive events are skipped; their delta is
    // carried into the next event so later events keep their times.
    static std::unique_ptr<Track> parse(const uint8_t* payload, size_t length, Error* error = nullptr);

    size_t eventCount() const { return m_events.size(); }
    Event* event(size_t index) const { return m_events[index].get(); }
    void addEvent(std::unique_ptr<Event> event) { m_events.push_back(std::move(event)); }
    void reserve(size_t eventCount) { m_events.reserve(eventCount); }

    // The events with running status: a channel event leaves out its status byte
    // when the event just before it is a channel event with the same status byte.
    bool serialize(Bytes& out) const override;

private:
    std::vector<std::unique_ptr<Event>> m_events;
};

} // namespace MIDI
