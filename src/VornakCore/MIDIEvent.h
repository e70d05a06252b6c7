#pragma once

#include "MIDIBytes.h"

#include <cstdint>
#include <iosfwd>

namespace MIDI {

// One timed event of a track. Events are owned by the track that holds them and
// released through this base, so the destructor is virtual.
class Event {
public:
    // What kind() answers: the two families callers tell apart before downcasting.
    static constexpr int kMeta = 0;
    static constexpr int kChannel = 1;

    explicit Event(uint64_t delta)
        : m_delta(delta)
    {
    }
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
    virtual ~Event() = default;

    // Ticks since the previous event of the same track.
    uint64_t delta() const { return m_delta; }
    void setDelta(uint64_t delta) { m_delta = delta; }

    virtual int kind() const = 0;

    // Appends the delta as a variable-length quantity and the event's bytes. False
    // when the event cannot be written as it stands (a delta or length above four
    // quantity bytes, a status or data byte out of range); out is then unspecified.
    virtual bool serialize(Bytes& out) const = 0;

    // Readable description for debugging, on standard output or the given stream.
    void print() const;
    virtual void print(std::ostream& out) const;

private:
    uint64_t m_delta;
};

} // namespace MIDI
