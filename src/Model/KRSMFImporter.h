#pragma once

// Turns the tracks of a standard MIDI file into music segments, one per MIDI channel
// of each track, with the notes converted to 3840 ticks per beat. A control change 7
// (main volume) scales the velocities of the notes that follow on its channel.

#include "Error.h"
#include "KRMusicSegment.h"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace MIDI {
class File;
class Track;
} // namespace MIDI

class KRSMFImporter {
public:
    explicit KRSMFImporter(std::filesystem::path midiURL)
        : m_midiURL(std::move(midiURL))
    {
    }

    // Reads the file and imports track 0, and every further track when the file is of
    // format 1. segments gets one segment per channel that plays a note: in track order,
    // and by ascending channel within a track. False (error filled, segments untouched)
    // when the file cannot be read.
    bool import(std::vector<std::shared_ptr<KRMusicSegment>>& segments, Error* error = nullptr);

    // The per-channel import of one track: channels gets a new segment for each channel
    // with a note, keyed by channel number. Always true.
    bool populateChannels(
        std::map<int32_t, std::shared_ptr<KRMusicSegment>>& channels, const MIDI::Track& track, const MIDI::File& file);

private:
    std::filesystem::path m_midiURL;
};
