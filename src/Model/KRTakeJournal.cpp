/*
 * Recovers takes that an interrupted recording left in a session's folder of takes in progress,
 * and manages that folder's lifetime. A chunk is a journal file, locked while a recorder writes
 * it, plus one WAV file per channel. recoverTakes reads each unlocked journal and seals each
 * channel file to the samples both its header and its size bear out. It moves the file into the
 * session folder and puts a segment in front on a track matched by name and type, or on a new one.
 * It then saves through the callback: journals are removed only on success, otherwise tracks,
 * segments and files are put back. KRTakePlace hands out shared KRTakeFolderHold objects from a
 * process-wide weak map under one mutex; the folder is removed when the last hold ends and it is
 * empty.
 */
#include "KRTakeJournal.h"

#include "AtomicFile.h"
#include "KRAudioSegment.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRStoredValues.h"
#include "KRTrackFactory.h"
#include "Localization.h"
#include "Log.h"
#include "VNMemoryMappedFile.h"
#include "VNTemporaryFileURL.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds the value from four bytes in little-endian order, whatever the host's byte order and the
// pointer's alignment.
uint32_t readLE32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The base path plus ".<channel>.wav", so base "take" and channel 1 give "take.1.wav".
fs::path channelFile(const fs::path& base, uint32_t channel)
{
    fs::path url = base;
    url += "." + std::to_string(channel) + ".wav";
    return url;
}

// A chunk left in the folder, locked by us while it is recovered.
struct LeftChunk {
    fs::path journal;
    fs::path base;
    // The journal's descriptor, which carries the flock: the lock lasts exactly as long as this
    // object, and copying is deleted so the descriptor is closed once.
    int lock = -1;
    KRTakeJournalRecord record;
    uint64_t dataSize = 0;

    LeftChunk() = default;
    LeftChunk(const LeftChunk&) = delete;
    LeftChunk& operator=(const LeftChunk&) = delete;
    ~LeftChunk()
    {
        if (lock >= 0)
            ::close(lock);
    }

    // Errors are ignored, so a file already gone does not stop the removal of the rest.
    void removeFiles() const
    {
        std::error_code ec;
        for (uint32_t j = 0; j < record.channels; ++j)
            fs::remove(channelFile(base, j), ec);
        fs::remove(journal, ec);
    }
};

// Screens a record read raw from disk before any field is used: magic and version, a channel count
// the buffer list can hold, a finite rate in (0, 1e6], 1 to 4 bytes per sample, a zero inside the
// name array, and a finite place and allowance.
bool plausible(const KRTakeJournalRecord& record)
{
    return std::memcmp(record.magic, KRTakeJournalRecord::kMagic, sizeof record.magic) == 0 && record.version == 1
        && record.channels >= 1 && record.channels <= AudioBufferList::kMaxBuffers && std::isfinite(record.sampleRate)
        && record.sampleRate > 0 && record.sampleRate <= 1'000'000 && record.bytesPerSample >= 1
        && record.bytesPerSample <= 4 && std::memchr(record.trackName, 0, sizeof record.trackName) != nullptr
        && std::isfinite(record.location) && std::isfinite(record.latencyAllowance);
}

// Reads what a chunk's files say it holds; the bytes its headers count, clamped to what
// the files hold. False when the chunk is live or its files make no sense.
bool readChunk(LeftChunk& chunk, Error* error)
{
    // O_NOFOLLOW refuses a symbolic link in the journal's place; the descriptor is kept so the
    // lock holds through recovery.
    chunk.lock = ::open(chunk.journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (chunk.lock < 0)
        return fail(error, Error::posix(errno, "Cannot open the take journal " + chunk.journal.string()));
    // Non-blocking: a held lock returns false with no error set, so the caller skips the chunk
    // without a message.
    if (::flock(chunk.lock, LOCK_EX | LOCK_NB) != 0)
        return false; // a recorder still writes it
    if (::pread(chunk.lock, &chunk.record, sizeof chunk.record, 0) != ssize_t(sizeof chunk.record)
        || !plausible(chunk.record))
        return fail(error, Error::posix(EINVAL, "The take journal " + chunk.journal.string() + " is not readable"));
    // Not begun means no audio; dataSize stays 0, and the caller removes the chunk's files.
    if (!chunk.record.begun)
        return true;
    // The smallest count over all channels wins, so every channel keeps the same number of bytes.
    uint64_t smallest = UINT64_MAX;
    for (uint32_t j = 0; j < chunk.record.channels; ++j) {
        const fs::path url = channelFile(chunk.base, j);
        const int fd = ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info { };
        uint8_t header[kKRWaveHeaderSize] = {};
        const bool read = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
        // errno is taken before close can change it; EIO is used when the failing step set none.
        const int why = errno;
        if (fd >= 0)
            ::close(fd);
        if (!read)
            return fail(error, Error::posix(why ? why : EIO, "Cannot read the recorded file " + url.string()));
        // Bytes on disk after the header; whichever is smaller, this or the header's count, is
        // used.
        const uint64_t held = uint64_t(info.st_size) - kKRWaveHeaderSize;
        smallest = std::min<uint64_t>(smallest, std::min<uint64_t>(readLE32(header + 42), held));
    }
    // Rounded down to whole samples: 1001 bytes at 2 bytes per sample keep 1000.
    chunk.dataSize = smallest - smallest % chunk.record.bytesPerSample;
    return true;
}

// Where a recovered take starts on the timeline. A journal damaged past its checks
// could say anything: a take placed past the day a session holds, or before its start,
// was not recorded there (it would only be moved to the far end of the timeline), so an
// implausible place puts the take at the start, with its audio whole.
double placeOf(const KRTakeJournalRecord& record, const fs::path& base)
{
    // An allowance outside 0 to 1 s is taken as 0; location 10 s with allowance 0.2 places the
    // take at 9.8 s.
    constexpr double kLargestAllowance = 1.0;
    const double early
        = record.latencyAllowance >= 0 && record.latencyAllowance <= kLargestAllowance ? record.latencyAllowance : 0.0;
    if (record.location >= 0 && record.location <= KRStoredValues::kTimelineSeconds)
        return record.location - early;
    logLine("The take %s says it starts at %g s; it is placed at the start", base.c_str(), record.location);
    return 0;
}

// Cuts a channel file to its samples with a header that counts them, durably.
bool sealChannelFile(const fs::path& url, const StreamDescription& mono, uint64_t dataSize)
{
    const int fd = ::open(url.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t header[kKRWaveHeaderSize] = {};
    KRInitWaveHeader(header, &mono);
    KRPatchWaveHeaderSizes(header, uint32_t(dataSize));
    // The file is cut to header plus whole samples and given a rebuilt header for one channel of
    // the session's format, and fsync makes both durable before the caller renames it.
    const bool sealed = ::ftruncate(fd, off_t(kKRWaveHeaderSize + dataSize)) == 0
        && ::pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header) && ::fsync(fd) == 0;
    // errno is restored after close, so the caller's fault reports the step that failed.
    const int why = errno;
    ::close(fd);
    errno = why;
    return sealed;
}

// The folders of takes in progress this process holds. Making and removing a folder
// happen under the one lock, so no chunk is ever made in a folder being removed.
struct FolderHolds {
    std::mutex mutex;
    // The entries are weak, so the map never keeps a hold alive, and the last holder's release
    // runs the destructor that removes the folder.
    std::map<fs::path, std::weak_ptr<const KRTakeFolderHold>> held;
};

FolderHolds& folderHolds()
{
    // Allocated once and never deleted, so holds destroyed during static teardown still find the
    // mutex and map.
    static auto* holds = new FolderHolds;
    return *holds;
}

} // namespace

class KRTakeFolderHold {
public:
    explicit KRTakeFolderHold(fs::path folder)
        : m_folder(std::move(folder))
    {
    }
    ~KRTakeFolderHold()
    {
        FolderHolds& holds = folderHolds();
        std::lock_guard lock(holds.mutex);
        // A newer hold of the folder may have been made since this one's count reached 0.
        if (const auto it = holds.held.find(m_folder); it != holds.held.end() && it->second.expired()) {
            holds.held.erase(it);
            ::rmdir(m_folder.c_str()); // only when empty
        }
    }

private:
    const fs::path m_folder;
};

void KRTakePlace::setLatencyAllowance(double seconds)
{
    // A non-finite allowance is stored as 0.
    m_allowance.store(std::isfinite(seconds) ? seconds : 0.0, std::memory_order_relaxed);
}

std::shared_ptr<KRTakePlace> KRTakePlace::inSession(const fs::path& sessionFolder)
{
    // An empty session path gives no place for takes.
    if (sessionFolder.empty())
        return nullptr;
    return std::shared_ptr<KRTakePlace>(new KRTakePlace(KRTakeJournal::folderOfSession(sessionFolder)));
}

std::shared_ptr<const KRTakeFolderHold> KRTakePlace::holdFolder() const
{
    FolderHolds& holds = folderHolds();
    std::lock_guard lock(holds.mutex);
    // operator[] adds an empty entry when none exists; it is erased again below if the folder
    // cannot be made.
    std::weak_ptr<const KRTakeFolderHold>& entry = holds.held[m_folder];
    // A live hold is shared, so the folder stays while any holder remains.
    if (std::shared_ptr<const KRTakeFolderHold> held = entry.lock())
        return held;
    std::error_code ec;
    // symlink_status does not follow links, so a link in the folder's place is not taken for the
    // folder; mkdir then fails on it and no hold is returned.
    if (!fs::is_directory(fs::symlink_status(m_folder, ec)) && ::mkdir(m_folder.c_str(), 0700) != 0) {
        logLine("Can't make the folder of takes in progress %s: %s", m_folder.c_str(), std::strerror(errno));
        holds.held.erase(m_folder);
        return nullptr;
    }
    auto hold = std::make_shared<const KRTakeFolderHold>(m_folder);
    entry = hold;
    return hold;
}

void KRTakePlace::removeFolderIfUnused(const fs::path& sessionFolder)
{
    if (sessionFolder.empty())
        return;
    const fs::path folder = KRTakeJournal::folderOfSession(sessionFolder);
    FolderHolds& holds = folderHolds();
    std::lock_guard lock(holds.mutex);
    // A live hold means chunks may still be made there; the shared mutex keeps one from being made
    // between this check and the rmdir.
    if (const auto it = holds.held.find(folder); it != holds.held.end() && !it->second.expired())
        return;
    ::rmdir(folder.c_str()); // only when empty
}

namespace {

KRTakeRecovery recoverTakes(KRSoundSession& session, const std::function<bool(KRSoundSession&, Error*)>& save)
{
    KRTakeRecovery result;
    const fs::path sessionFolder = session.url();
    const fs::path folder = KRTakeJournal::folderOfSession(sessionFolder);
    std::error_code ec;
    // Nothing to recover without a session path or a real folder of takes.
    if (sessionFolder.empty() || !fs::is_directory(fs::symlink_status(folder, ec)))
        return result;

    std::vector<std::unique_ptr<LeftChunk>> chunks;
    // The error-code overloads stop the loop at the first error instead of throwing; chunks read
    // by then are still recovered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != KRTakeJournal::kJournalExtension || !fs::is_regular_file(it->symlink_status(ec)))
            continue;
        auto chunk = std::make_unique<LeftChunk>();
        chunk->journal = it->path();
        // replace_extension() with no argument strips the extension, giving the base from which
        // the channel files are named.
        chunk->base = fs::path(it->path()).replace_extension();
        Error error;
        if (!readChunk(*chunk, &error)) {
            if (!error.description.empty()) {
                logLine("Can't recover a take: %s", error.description.c_str());
                result.errors.push_back(error);
            }
            continue;
        }
        if (!chunk->record.begun || chunk->dataSize == 0) {
            chunk->removeFiles(); // prepared ahead, never recorded into
            continue;
        }
        chunks.push_back(std::move(chunk));
    }
    // Earlier chunks first, so a take that rolled over lies in front of its beginning.
    std::sort(chunks.begin(), chunks.end(),
        [](const auto& a, const auto& b) { return a->record.location < b->record.location; });

    struct Move {
        fs::path from, to;
    };
    std::vector<Move> moves;
    // Each touched track's segments before its first recovered take, restored if the save fails.
    std::vector<std::pair<std::shared_ptr<KRSoundTrack>, std::vector<std::shared_ptr<KRTrackSegment>>>> before;
    std::vector<std::shared_ptr<KRSoundTrack>> added;
    std::vector<const LeftChunk*> recovered;
    // One channel of the session's rate and sample format: what a chunk must match and what the
    // rebuilt headers describe.
    const StreamDescription mono
        = KRTrackFactory::streamFormatForSampleRate(session.sampleRate(), session.sampleFormat(), 1);

    for (const auto& each : chunks) {
        const LeftChunk& chunk = *each;
        const KRTakeJournalRecord& record = chunk.record;
        auto fault = [&](const std::string& why) {
            logLine("Can't recover the take %s: %s", chunk.base.c_str(), why.c_str());
            result.errors.push_back(
                Error::posix(errno ? errno : EINVAL, localized("A recorded take could not be recovered.") + " " + why));
        };
        // Only mono or stereo takes in the session's sample size and rate are taken; the others
        // stay in the folder.
        if (record.bytesPerSample != mono.bytesPerFrame || record.sampleRate != mono.sampleRate
            || record.channels > 2) {
            errno = EINVAL;
            fault("it was recorded in another format than the session's");
            continue;
        }
        const std::string name(record.trackName);
        // Two channels make a stereo track and one a mono track; an existing track is used only
        // when both name and type match.
        const int32_t type = record.channels == 2 ? KRTrackTypeStereo : KRTrackTypeMono;
        auto matches = [&](const std::shared_ptr<KRSoundTrack>& track) {
            return track->name() == name && track->type() == type;
        };
        std::shared_ptr<KRSoundTrack> track;
        if (auto it = std::find_if(session.tracks().begin(), session.tracks().end(), matches);
            it != session.tracks().end()) {
            track = *it;
        } else {
            track = KRTrackFactory::trackOfType(type, session.sampleFormat(), session.sampleRate());
            if (!name.empty())
                track->setName(name);
            track->setTitleTrack(localized("Recovered Take"));
            if (!session.addTrack(track)) {
                // Kept for a later open, once the session has room for its track.
                errno = ENOSPC;
                fault("the session holds as many tracks as it can");
                continue;
            }
            added.push_back(track);
            ++result.tracksAdded;
        }
        // A fresh base in the session folder; an empty one counts as a failure before any file is
        // touched.
        const fs::path newBase = VNTemporaryFileURL(sessionFolder);
        auto segment = std::make_shared<KRAudioSegment>();
        std::vector<Move> chunkMoves;
        bool whole = !newBase.empty();
        for (uint32_t j = 0; j < record.channels && whole; ++j) {
            const fs::path from = channelFile(chunk.base, j), to = channelFile(newBase, j);
            // Each channel is sealed before it is renamed, so the renamed file's header matches
            // its samples.
            whole = sealChannelFile(from, mono, chunk.dataSize) && ::rename(from.c_str(), to.c_str()) == 0;
            if (!whole)
                break;
            chunkMoves.push_back({ from, to });
            auto mapped = VNMemoryMappedFile::map(to, true);
            // The mapping covers the sample bytes only, from the end of the header; a failure here
            // undoes the chunk's renames as well.
            whole = mapped && segment->addChannelMapFile(mapped, { kKRWaveHeaderSize, chunk.dataSize });
        }
        if (!whole) {
            fault("its files could not be moved into the session");
            // Only this chunk's renames are reversed; the renames of earlier chunks stay in moves.
            for (const Move& move : chunkMoves)
                ::rename(move.to.c_str(), move.from.c_str());
            continue;
        }
        moves.insert(moves.end(), chunkMoves.begin(), chunkMoves.end());
        if (track->format())
            segment->setFormat(*track->format());
        // Seconds from whole frames: 96000 bytes at 2 bytes per sample and 48000 Hz give 48000
        // frames, 1 s.
        const double frames = double(chunk.dataSize / record.bytesPerSample);
        segment->setRange({ placeOf(record, chunk.base), frames / record.sampleRate });
        // Kept only at a track's first take, so a restore returns the track to how it was before
        // recovery.
        if (std::none_of(before.begin(), before.end(), [&](const auto& entry) { return entry.first == track; }))
            before.emplace_back(track, track->segments());
        // The segment goes in front, at index 0; restoreSegments registers no undo and posts
        // nothing.
        std::vector<std::shared_ptr<KRTrackSegment>> segments { segment };
        segments.insert(segments.end(), track->segments().begin(), track->segments().end());
        track->restoreSegments(std::move(segments));
        recovered.push_back(&chunk);
        logLine("Recovered a take of %.3f s on track %s from %s", frames / record.sampleRate, name.c_str(),
            chunk.base.c_str());
    }
    if (recovered.empty())
        return result;

    // The renames are made durable in the session folder before the save that lists them.
    syncFolder(sessionFolder);
    Error saveError;
    // The journals are removed only after the save succeeds, and the channel files then belong to
    // the session.
    if (save(session, &saveError)) {
        for (const LeftChunk* chunk : recovered)
            fs::remove(chunk->journal, ec);
        syncFolder(folder);
        result.takesRecovered = recovered.size();
        return result;
    }
    // Nothing is lost: every file goes back to wait for the next open.
    for (auto& [track, segments] : before)
        track->restoreSegments(segments);
    // Added tracks are removed only after every touched track has its segments back.
    for (const auto& track : added)
        session.removeTrack(track);
    // Undone in reverse order of the renames.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it)
        if (::rename(it->to.c_str(), it->from.c_str()) != 0)
            logLine("Can't put the recorded file %s back to %s", it->to.c_str(), it->from.c_str());
    syncFolder(sessionFolder);
    syncFolder(folder);
    // Cleared because the added tracks were taken out again; takesRecovered was never set.
    result.tracksAdded = 0;
    logLine("Can't save the session with its recovered takes: %s", saveError.description.c_str());
    result.errors.push_back(Error { saveError.domain, saveError.code,
        localized("The takes of an interrupted recording could not be saved into the "
                  "session; they are kept for the next time it opens.")
            + " " + saveError.description });
    return result;
}

} // namespace

KRTakeRecovery KRRecoverInterruptedTakes(
    KRSoundSession& session, const std::function<bool(KRSoundSession&, Error*)>& save)
{
    // The chunks, and with them their journal locks, are released when recoverTakes returns,
    // before the folder is considered for removal.
    KRTakeRecovery result = recoverTakes(session, save);
    // What is recovered or was never recorded into has gone from it.
    KRTakePlace::removeFolderIfUnused(session.url());
    return result;
}
