/*
 * Writes files so that a reader sees either the old contents or the whole new contents, and reads
 * whole files with a size cap. A temporary file is created exclusively beside the target, written,
 * given the old file's mode, synced and renamed over the target, then the folder is synced.
 * AtomicFileReplacement holds the temporary path and descriptor from create() to commit(), and
 * afterwards the descriptor of the file it replaced. discard() undoes whatever is left. Each
 * failure becomes a POSIX Error naming the step and the path.
 */
#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool posixFailure(Error* error, int code, const std::string& what, const fs::path& path)
{
    // The message reads like "Cannot write <path>: <strerror text>", with the code kept as the
    // error's number.
    return fail(error, Error::posix(code, what + " " + path.string() + ": " + std::strerror(code)));
}

} // namespace

bool writeAll(int fd, std::string_view contents)
{
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // An interrupted write is retried; a partial write moves data on by n and loops for
            // the rest.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= size_t(n);
    }
    return true;
}

namespace {

// A new file with a name no one else holds, created with O_EXCL so that the kernel
// applies the umask to mode 0644.
int createTemporaryBeside(const fs::path& path, fs::path& temporary)
{
    static std::atomic<uint32_t> counter { 0 };
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        // Eight hex digits of randomness plus the counter's low 16 bits as four hex digits, e.g.
        // ".name" followed by "3f0a12c40007.tmp".
        std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", random(), counter.fetch_add(1) & 0xFFFF);
        temporary = path.parent_path() / ("." + path.filename().string() + suffix);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Only a name collision tries again; any other open failure returns -1 with errno as set.
        // After 100 collisions errno is EEXIST.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool syncFolder(const fs::path& folder)
{
    // A bare file name has an empty parent path, which means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    // errno is saved so the caller sees fsync's error rather than close's.
    const int code = errno;
    ::close(fd);
    errno = code;
    return synced;
}

bool writeFileAtomically(const fs::path& path, std::string_view contents, Error* error)
{
    AtomicFileReplacement replacement(path);
    if (!replacement.create(error))
        return false;
    if (!writeAll(replacement.fd(), contents)) {
        // Taken before discard(), whose close and unlink may change errno.
        const int code = errno;
        replacement.discard();
        return posixFailure(error, code, "Cannot write", path);
    }
    return replacement.commit(error);
}

bool AtomicFileReplacement::create(Error* error)
{
    // Calling create() again drops the previous temporary file.
    discard();
    m_fd = createTemporaryBeside(m_target, m_temporary);
    if (m_fd < 0) {
        m_temporary.clear();
        return posixFailure(error, errno, "Cannot create a temporary file for", m_target);
    }
    return true;
}

void AtomicFileReplacement::closeDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool AtomicFileReplacement::commit(Error* error)
{
    if (m_temporary.empty())
        return posixFailure(error, EBADF, "Nothing was written for", m_target);
    // After closeDescriptor() the temporary file is reopened read-only, which is enough for fchmod
    // and fsync.
    const int fd = m_fd >= 0 ? m_fd : ::open(m_temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // This function now owns fd and closes it below, so discard() never closes it a second time.
    m_fd = -1;
    int failure = 0;
    const char* step = "";
    struct stat existing;
    if (fd < 0) {
        failure = errno;
        step = "Cannot reopen the temporary file of";
    } else if (::stat(m_target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
        failure = errno;
        step = "Cannot set the mode of";
    } else if (::fsync(fd) != 0) {
        failure = errno;
        step = "Cannot sync";
    }
    // A close error is reported only when no earlier step failed, so the first failure's errno
    // wins.
    if (fd >= 0 && ::close(fd) != 0 && !failure) {
        failure = errno;
        step = "Cannot close";
    }
    if (!failure)
        m_replaced = ::open(m_target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (!failure && ::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        failure = errno;
        step = "Cannot replace";
    }
    if (failure) {
        discard();
        return posixFailure(error, failure, step, m_target);
    }
    // Cleared so a later discard() never unlinks the name, which no longer exists once renamed.
    m_temporary.clear();
    // Its result is ignored: the rename has already taken effect.
    syncFolder(m_target.parent_path());
    return true;
}

void AtomicFileReplacement::discard()
{
    closeDescriptor();
    if (m_replaced >= 0)
        ::close(m_replaced);
    m_replaced = -1;
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

bool readWholeFile(const fs::path& path, std::string& contents, Error* error, uint64_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return posixFailure(error, errno, "Cannot open", path);
    // Zeroed so that a non-regular file (errno 0) can be told apart from an fstat failure.
    errno = 0;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A directory gives EISDIR; a device or FIFO gives EINVAL.
        const int code = errno ? errno : (S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return posixFailure(error, code, "Cannot read", path);
    }
    if (uint64_t(info.st_size) > maxBytes) {
        ::close(fd);
        return posixFailure(error, EFBIG, "Too large to read", path);
    }
    contents.clear();
    contents.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return posixFailure(error, code, "Cannot read", path);
        }
        if (n == 0)
            break;
        // With maxBytes 100, a file that grows to 120 while being read fails here, and contents is
        // emptied.
        if (uint64_t(contents.size()) + uint64_t(n) > maxBytes) {
            ::close(fd);
            contents.clear();
            return posixFailure(error, EFBIG, "Too large to read", path);
        }
        contents.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}
