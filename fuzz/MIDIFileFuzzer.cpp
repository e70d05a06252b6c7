// Standard MIDI files, as session packages and imports bring them: a file is read
// whole or refused, and one that was read writes out as a file that reads again
// with the same tracks.

#include "FuzzSupport.h"
#include "MIDIFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MIDI::File file(FuzzSupport::writeInput("input.mid", data, size));
    if (!file.read())
        return 0;
    MIDI::Bytes bytes;
    if (!file.serialize(bytes))
        return 0;
    MIDI::File again(FuzzSupport::writeInput("again.mid", bytes.data(), bytes.size()));
    if (!again.read())
        FuzzSupport::broken("a MIDI file we wrote from one we read does not read");
    if (again.trackCount() != file.trackCount())
        FuzzSupport::broken("a MIDI file we wrote has another number of tracks than the one it came from");
    return 0;
}
