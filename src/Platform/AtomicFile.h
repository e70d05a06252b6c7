#pragma once

// Files the system rewrites (session JSON, caches, defaults) are never half written:
// the new contents go to a temporary file in the same folder, are synced, and the
// temporary file is renamed over the old one. Any failure before the rename removes
// the temporary file and leaves the old file whole.

#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Replaces (or creates) `path` with `contents`. A new file gets mode 0644 less the
// umask; a replaced file keeps its mode. Fails with a POSIX error; the folder must exist.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, Error* error = nullptr);

// Makes the entries created, renamed or removed in `folder` durable; false with errno
// set when the folder cannot be opened or synced.
bool syncFolder(const std::filesystem::path& folder);

// Reads a whole regular file into `contents`; false with a POSIX error when it cannot,
// EFBIG when it holds more than `maxBytes` (checked before reading, and while reading a
// file that grows).
bool readWholeFile(
    const std::filesystem::path& path, std::string& contents, Error* error = nullptr, uint64_t maxBytes = UINT64_MAX);

// Writes all of `contents` to `fd`, going on after interrupted or partial writes; false
// with errno set when a write fails.
bool writeAll(int fd, std::string_view contents);

// A whole file written by a writer of its own (an encoder, a muxer, a copy) that must
// replace `target` only when it is complete: the writer writes into an exclusive
// temporary file beside the target; commit() syncs it and renames it over the target,
// then syncs the folder. Until then the target is untouched, and a replacement that is
// destroyed or discarded without a commit removes its temporary file: a failed export
// leaves the previous file as it was and no partial file. One thread at a time.
class AtomicFileReplacement {
public:
    explicit AtomicFileReplacement(std::filesystem::path target)
        : m_target(std::move(target))
    {
    }
    ~AtomicFileReplacement() { discard(); }
    AtomicFileReplacement(const AtomicFileReplacement&) = delete;
    AtomicFileReplacement& operator=(const AtomicFileReplacement&) = delete;

    // Creates the temporary file (mode 0644 less the umask); fd() is open for writing.
    bool create(Error* error = nullptr);
    int fd() const { return m_fd; }
    const std::filesystem::path& temporaryPath() const { return m_temporary; }
    const std::filesystem::path& target() const { return m_target; }
    // For writers that reopen the temporary file by its path (FFmpeg's file protocol).
    void closeDescriptor();
    // Syncs the temporary file, gives it the mode of the file it replaces and renames it
    // over the target; false (temporary file removed, target untouched) on any failure.
    // The file it replaced stays open until this replacement goes: freeing a long file's
    // blocks takes the file system a while, which a caller may then do after what waits
    // on the commit (an export's completion) rather than inside the rename.
    bool commit(Error* error = nullptr);
    // Removes the temporary file, and lets go of the file a commit replaced.
    void discard();

private:
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_fd = -1;
    int m_replaced = -1; // the file the commit renamed over, while this lasts
};
