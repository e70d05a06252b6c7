/*
 * Reads and writes standard MIDI files as chunks, each an 8-byte head (4-byte tag, big-endian
 * 32-bit length) followed by its payload. read opens the path and calls readChunk first for the
 * header, then repeatedly until the header's track count is met. Results are built in locals and
 * moved into the object only on full success. serialize builds the header and each track chunk in
 * one buffer, patching each track's length after the fact, and write sends those bytes to
 * writeFileAtomically.
 */
#include "MIDIFile.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace MIDI {

namespace {

constexpr uint8_t kHeaderTag[4] = { 'M', 'T', 'h', 'd' };
constexpr uint8_t kTrackTag[4] = { 'M', 'T', 'r', 'k' };

// Reads exactly length bytes, growing the buffer only as bytes arrive, so a length
// field that lies costs no large allocation.
bool readExactly(std::istream& in, Bytes& out, size_t length)
{
    // Growing 1 MiB at a time means a claimed 64 MiB chunk on a short file fails after allocating
    // roughly what actually arrived.
    constexpr size_t kStep = 1 << 20;
    out.clear();
    while (out.size() < length) {
        const size_t start = out.size();
        const size_t step = std::min(kStep, length - start);
        out.resize(start + step);
        in.read(reinterpret_cast<char*>(out.data() + start), std::streamsize(step));
        if (size_t(in.gcount()) != step)
            return false;
    }
    return true;
}

// Names the file in an error made by the chunk and track readers.
Error withPath(Error error, const std::filesystem::path& path)
{
    const std::string prefix = "The MIDI file ";
    // Only messages beginning with the prefix are changed, e.g. "The MIDI file is damaged: x."
    // becomes "The MIDI file "song.mid" is damaged: x."
    if (error.description.rfind(prefix, 0) == 0) {
        std::string quoted = path.filename().string();
        quoted.insert(quoted.begin(), '"');
        quoted.append("\" ");
        error.description.insert(prefix.size(), quoted);
    }
    return error;
}

} // namespace

File::File(std::filesystem::path path)
    : m_path(std::move(path))
    , m_header(std::make_unique<Header>())
{
}

void File::addTrack(std::unique_ptr<Track> track)
{
    m_tracks.push_back(std::move(track));
    // The count is kept equal to the number of tracks so that serialize writes a consistent
    // header.
    m_header->setNumberOfTracks(int32_t(m_tracks.size()));
}

bool File::readChunk(std::istream& in, std::unique_ptr<Chunk>& chunk, Error* error)
{
    chunk.reset();
    uint8_t head[8];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() != sizeof head)
        return fail(error, corruptFileError("the file ends inside a chunk header"));
    // Bytes 4 to 7 hold the payload length, big-endian. It is checked against kMaxChunkLength
    // before anything is read.
    const uint32_t length = readUInt32(head + 4);
    if (length > kMaxChunkLength)
        return fail(error, corruptFileError("a chunk is larger than any MIDI file needs"));
    Bytes payload;
    // The payload is read for every tag, so a chunk of unknown type is consumed and the stream is
    // left at the next chunk.
    if (!readExactly(in, payload, length))
        return fail(error, corruptFileError("a chunk is longer than the bytes that follow it"));

    if (std::equal(head, head + 4, kHeaderTag)) {
        // The header constructor reads six bytes, so a shorter payload is refused here. Any extra
        // header bytes are ignored.
        if (length < Header::kPayloadLength)
            return fail(error, corruptFileError("the header chunk is too short"));
        chunk = std::make_unique<Header>(payload.data());
    } else if (std::equal(head, head + 4, kTrackTag)) {
        // On failure, Track::parse fills in the error itself, and withPath later adds the file
        // name.
        auto track = Track::parse(payload.data(), payload.size(), error);
        if (!track)
            return false;
        chunk = std::move(track);
    }
    return true;
}

bool File::read(Error* error)
{
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        // If opening fails without setting errno, the error is reported as ENOENT.
        const int code = errno ? errno : ENOENT;
        return fail(error,
            Error::posix(code,
                "The MIDI file \"" + m_path.filename().string() + "\" cannot be opened: " + std::strerror(code) + "."));
    }
    Error chunkError;
    std::unique_ptr<Chunk> chunk;
    if (!readChunk(in, chunk, &chunkError))
        return fail(error, withPath(chunkError, m_path));
    // An unknown chunk leaves chunk null and a track is not a Header, so both cases end up with
    // the "does not begin" error. Ownership moves to header, and chunk releases its pointer so it
    // is not freed twice.
    std::unique_ptr<Header> header(dynamic_cast<Header*>(chunk.get()));
    if (!header)
        return fail(error, withPath(corruptFileError("the file does not begin with a header chunk"), m_path));
    chunk.release();

    std::vector<std::unique_ptr<Track>> tracks;
    // Unknown chunks are skipped without counting, so the loop runs until that many tracks have
    // been found.
    while (tracks.size() < size_t(header->numberOfTracks())) {
        // Checking for end of file first gives a missing track its own message, rather than the
        // generic short chunk-header one.
        if (in.peek() == std::char_traits<char>::eof())
            return fail(
                error, withPath(corruptFileError("the file holds fewer tracks than its header announces"), m_path));
        if (!readChunk(in, chunk, &chunkError))
            return fail(error, withPath(chunkError, m_path));
        if (dynamic_cast<Header*>(chunk.get()))
            return fail(error, withPath(corruptFileError("a second header chunk stands among the tracks"), m_path));
        if (auto* track = dynamic_cast<Track*>(chunk.get())) {
            chunk.release();
            tracks.emplace_back(track);
        }
    }
    // The header and tracks are replaced only here, after every chunk has parsed, so a refused
    // file leaves the object as it was.
    m_header = std::move(header);
    for (auto& track : tracks)
        m_tracks.push_back(std::move(track));
    return true;
}

bool File::serialize(Bytes& out, Error* error) const
{
    auto unwritable = [&](const char* reason) {
        return fail(error,
            Error::cocoa(kFileWriteUnknownError, std::string("The MIDI file cannot be written: ") + reason + "."));
    };
    out.assign(std::begin(kHeaderTag), std::end(kHeaderTag));
    appendUInt32(out, Header::kPayloadLength);
    if (!m_header->serialize(out))
        return unwritable("a header value does not fit its 16-bit field");
    for (const auto& track : m_tracks) {
        out.insert(out.end(), std::begin(kTrackTag), std::end(kTrackTag));
        const size_t lengthAt = out.size();
        // A placeholder length is written first, because the track's byte count is known only
        // after it has been serialized.
        appendUInt32(out, 0);
        if (!track->serialize(out))
            return unwritable("an event holds a value that does not fit its field");
        const size_t length = out.size() - lengthAt - 4;
        if (length > UINT32_MAX)
            return unwritable("a track is too long");
        // The length is patched big-endian, e.g. 0x01020304 gives 01 02 03 04.
        for (int i = 0; i < 4; ++i)
            out[lengthAt + size_t(i)] = uint8_t(length >> (24 - 8 * i));
    }
    return true;
}

bool File::write(Error* error) const
{
    Bytes bytes;
    if (!serialize(bytes, error))
        return false;
    auto failed = [&](int code) {
        return fail(error,
            Error::posix(code,
                "The MIDI file \"" + m_path.filename().string() + "\" cannot be written: " + std::strerror(code)
                    + "."));
    };
    // Replaced whole or not at all: a full disk or a crash never leaves half a song.
    Error written;
    if (!writeFileAtomically(
            m_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &written))
        return failed(written.code ? written.code : EIO);
    return true;
}

} // namespace MIDI
