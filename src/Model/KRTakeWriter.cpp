/*
 * Writes recorded chunks out as takes: each chunk either joins the take in progress or starts a
 * new one, whose per-channel WAV files are created, given a header and appended to with plain
 * writes. The header sizes are patched after every chunk, so the files on disk always count what
 * was written. When a take ends, `finish` syncs, maps and checks its files and makes the segment,
 * or removes them and keeps the chunks' temporary files. Errors stay per take, so one failed take
 * never stops the others.
 */
#include "KRTakeWriter.h"

#include "AtomicFile.h"
#include "KRAudioSegment.h"
#include "KRMutableAudioSegment.h"
#include "Log.h"
#include "VNMemoryMappedFile.h"
#include "VNTemporaryFileURL.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The largest data a WAV header can count.
constexpr uint64_t kMaxDataSize = UINT32_MAX - 38;

// Loops until every byte is out, since `write` may write fewer than asked; EINTR retries, and a
// zero-length write is treated as EIO so the caller still has a non-zero errno to report.
bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

// Writes only the two size fields (RIFF size at 4, data size at 42) from a scratch header, leaving
// the rest of the file's header as first written; the caller keeps `dataSize` within
// `kMaxDataSize`, so the narrowing to 32 bits cannot wrap.
bool patchSizes(int fd, uint64_t dataSize)
{
    uint8_t header[kKRWaveHeaderSize] = {};
    KRPatchWaveHeaderSizes(header, uint32_t(dataSize));
    return ::pwrite(fd, header + 4, 4, 4) == 4 && ::pwrite(fd, header + 42, 4, 42) == 4;
}

struct TakeFile {
    int fd = -1;
    fs::path url;
    uint64_t dataSize = 0;
};

struct Take {
    double start = 0;
    double duration = 0;
    double phase = 0;
    std::vector<TakeFile> files;
    std::vector<std::shared_ptr<KRMutableAudioSegment>> chunks;
    std::optional<Error> error;

    // Every file of a take gets the same bytes per chunk, so the first file's count stands for
    // all.
    uint64_t dataSize() const { return files.empty() ? 0 : files[0].dataSize; }

    // Keeps only the first error, so later failures never hide its cause; an errno of 0 becomes
    // EIO.
    void fail(const std::string& what)
    {
        if (!error)
            error = Error::posix(errno ? errno : EIO, what);
    }

    // `duration` grows even when a write fails, so a later chunk is still judged against where
    // this one ends.
    void append(const KRMutableAudioSegment& chunk)
    {
        const AudioBufferList list = chunk.audioBufferList();
        duration += chunk.range().duration;
        for (size_t j = 0; j < files.size() && !error; ++j) {
            TakeFile& file = files[j];
            const AudioBuffer& buffer = list.buffers[j];
            if (!writeAll(file.fd, static_cast<const uint8_t*>(buffer.data), buffer.dataByteSize)) {
                fail("Cannot write the take file " + file.url.string());
                return;
            }
            file.dataSize += buffer.dataByteSize;
            if (!patchSizes(file.fd, file.dataSize))
                fail("Cannot write the header of " + file.url.string());
        }
    }
};

} // namespace

KRTakeWriter::Result KRTakeWriter::writeTakes(const std::vector<std::shared_ptr<KRMutableAudioSegment>>& chunks,
    const StreamDescription& format, double sampleRate, const fs::path& folder, double latencyAllowance)
{
    Result result;
    std::optional<Take> take;

    // Ends the take in progress: on an earlier error the descriptors are only closed; otherwise
    // each file is synced and closed, then mapped back and checked to hold exactly the 46-byte
    // header plus the bytes counted.
    auto finish = [&] {
        if (!take)
            return;
        auto segment = std::make_shared<KRAudioSegment>();
        for (TakeFile& file : take->files) {
            if (take->error) {
                ::close(file.fd);
                continue;
            }
            if (::fsync(file.fd) != 0 || ::close(file.fd) != 0) {
                take->fail("Cannot write the take file " + file.url.string());
                continue;
            }
            Error mapError;
            auto mapped = VNMemoryMappedFile::map(file.url, true, &mapError);
            if (!mapped || mapped->length() != kKRWaveHeaderSize + file.dataSize
                || !segment->addChannelMapFile(mapped, { kKRWaveHeaderSize, file.dataSize })) {
                if (!take->error)
                    take->error = mapped
                        ? Error::posix(EIO, "The take file " + file.url.string() + " does not hold what was written")
                        : mapError;
            }
        }
        // The new names must last too: a session saved next points at them.
        if (!take->error && !syncFolder(folder))
            take->fail("Cannot sync the folder " + folder.string());
        // A failed take leaves nothing behind in the folder; its chunks are closed with `false` so
        // their own temporary files stay, and their paths are logged.
        if (take->error) {
            segment.reset();
            for (const TakeFile& file : take->files) {
                std::error_code ec;
                fs::remove(file.url, ec);
            }
            for (const auto& chunk : take->chunks) {
                for (const auto& file : chunk->channelMapFiles())
                    logLine("Recorded audio kept at %s", file->URL().c_str());
                chunk->close(false);
            }
            logLine("Can't save a recorded take: %s", take->error->description.c_str());
            result.errors.push_back(*take->error);
        } else {
            segment->setFormat(format);
            segment->setRange({ take->start - latencyAllowance, take->duration });
            segment->setPhase(take->phase);
            for (const auto& chunk : take->chunks)
                chunk->close(true);
            result.takes.push_back(std::move(segment));
        }
        take.reset();
    };

    for (const auto& chunk : chunks) {
        const uint32_t bytes = chunk->dataSize();
        const size_t channels = chunk->channelCount();
        if (bytes == 0 || channels == 0) {
            chunk->close(true); // nothing was recorded into it
            continue;
        }
        const VNTimeRange range = chunk->range();
        // A chunk joins only with the same channel count, a start within one sample period of the
        // take's end and room left in the 32-bit size; at 48000 Hz, a take starting at 10.0 s and
        // lasting 2.0 s takes a chunk at 12.0 s but not one at 12.001 s.
        const bool joins = take && take->files.size() == channels && sampleRate > 0
            && std::abs(range.location - (take->start + take->duration)) <= 1.0 / sampleRate
            && take->dataSize() + bytes <= kMaxDataSize;
        if (joins) {
            // The chunk is kept with the take even after an error, so its temporary files are kept
            // too when the take fails.
            take->chunks.push_back(chunk);
            if (!take->error)
                take->append(*chunk);
            continue;
        }
        finish();
        take.emplace();
        take->start = range.location;
        take->phase = chunk->phase();
        take->chunks.push_back(chunk);

        const fs::path name = VNTemporaryFileURL(folder);
        // With no name the take stays errored with no files, and each following chunk that would
        // join it is kept unwritten.
        if (name.empty()) {
            take->fail("No file name could be made in " + folder.string());
            continue;
        }
        StreamDescription mono = format; // one channel per file
        mono.channelsPerFrame = 1;
        uint8_t header[kKRWaveHeaderSize] = {};
        KRInitWaveHeader(header, &mono);
        for (size_t j = 0; j < channels; ++j) {
            TakeFile file;
            file.url = name;
            file.url += "." + std::to_string(j) + ".wav";
            // O_EXCL never reuses an existing file and O_NOFOLLOW refuses a symbolic link at that
            // path.
            file.fd = ::open(file.url.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (file.fd < 0) {
                take->fail("Cannot create the take file " + file.url.string());
                break;
            }
            // The file is recorded before its header is written, so a failed header write still
            // has its descriptor closed and its file removed in `finish`.
            take->files.push_back(file);
            if (!writeAll(file.fd, header, sizeof header)) {
                take->fail("Cannot write the take file " + file.url.string());
                break;
            }
        }
        if (!take->error)
            take->append(*chunk);
    }
    // The last take is finished here, because the loop only finishes a take when a chunk that
    // cannot join it arrives.
    finish();
    return result;
}
