#pragma once

#include "Error.h"
#include "MIDIHeader.h"
#include "MIDITrack.h"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <vector>

namespace MIDI {

// A standard MIDI file: one header chunk and the track chunks, read from and written
// to one path. A file object serves one read or one write, on one thread.
//
// Files come from outside (session packages, imports), so the reader trusts no
// length: a file is read whole or refused whole with an error, never half.
class File {
public:
    // A chunk larger than this is refused rather than allocated.
    static constexpr uint32_t kMaxChunkLength = 64u << 20;

    // Starts with a header of format 0, no tracks, division 0.
    explicit File(std::filesystem::path path);

    // Replaces the header and tracks with those of the file at path. Refused (false,
    // error filled, the object left as before) when the file cannot be opened, does
    // not start with "MThd", has a header shorter than six bytes, a chunk longer than
    // the bytes that follow, a malformed track, or fewer tracks than its header
    // announces. Chunks of unknown type are skipped and not counted as tracks.
    bool read(Error* error = nullptr);

    // The whole file as bytes; false when a value cannot be written in its field
    // (a delta or length above 0x0FFFFFFF, more than 65535 tracks).
    bool serialize(Bytes& out, Error* error = nullptr) const;

    // Writes the file at path in place, replacing what is there. Every failure is
    // reported: opening, short writes, flushing and closing (a full disk included).
    // Callers that must not leave a half-written file write serialize()'s bytes
    // through a temporary file instead.
    bool write(Error* error = nullptr) const;

    const std::filesystem::path& path() const { return m_path; }
    Header* header() const { return m_header.get(); }
    size_t trackCount() const { return m_tracks.size(); }
    Track* track(size_t index) const { return m_tracks[index].get(); }
    // Appends a track (the file owns it) and keeps the header's track count equal.
    void addTrack(std::unique_ptr<Track> track);

    // Reads one chunk: a Header for "MThd", a parsed Track for "MTrk", nothing (and
    // true) for any other tag, whose payload is consumed. False when the stream ends
    // inside the chunk or the chunk is malformed.
    static bool readChunk(std::istream& in, std::unique_ptr<Chunk>& chunk, Error* error = nullptr);

private:
    std::filesystem::path m_path;
    std::unique_ptr<Header> m_header;
    std::vector<std::unique_ptr<Track>> m_tracks;
};

} // namespace MIDI
