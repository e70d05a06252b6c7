#pragma once

#include "MIDIBytes.h"

namespace MIDI {

// A chunk of a standard MIDI file. The file owns its chunks and releases them
// through this base.
class Chunk {
public:
    virtual ~Chunk() = default;

    // Appends the payload (without tag and length); false when it cannot be written.
    virtual bool serialize(Bytes& out) const
    {
        (void)out;
        return true;
    }
};

} // namespace MIDI
