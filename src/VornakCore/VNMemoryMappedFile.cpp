/*
 * Maps whole files, or windows of them, into memory under non-blocking flock locks, and reads
 * their bytes either by copying from the file with preadv or through an O_DIRECT descriptor. Each
 * factory fills a private, empty object step by step. On any failure it logs, reports the error
 * and drops the object, and the destructor undoes whatever was already done. m_fd, m_length and
 * m_address are the shared state: the destructor, flush, the advice calls and read all check them
 * before acting.
 */
#include "VNMemoryMappedFile.h"

#include "Log.h"
#include "VNTemporaryFileURL.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Logs the description, then hands it to fail() as a POSIX error. The factories ignore the result
// and return null themselves.
bool failWith(Error* error, int code, std::string description)
{
    logLine("%s", description.c_str());
    return fail(error, Error::posix(code, std::move(description)));
}

// Output longer than 1023 characters is cut short; it only feeds log and error text.
std::string format(const char* pattern, auto... args)
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

} // namespace

std::shared_ptr<VNMemoryMappedFile> VNMemoryMappedFile::makeForURL(
    const std::filesystem::path& url, bool readonly, Error* error)
{
    if (url.empty() || !url.is_absolute()) {
        failWith(error, EINVAL, "VNMemoryMappedFile can work only with file URLs");
        return nullptr;
    }
    // Plain new, because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<VNMemoryMappedFile> file(new VNMemoryMappedFile);
    file->m_url = url;
    file->m_readonly = readonly;
    return file;
}

VNMemoryMappedFile::~VNMemoryMappedFile()
{
    // A window (mapRange) has no descriptor and an empty URL, so here it only unmaps. Unmapping
    // comes first, so the pages go before the file is deleted or closed.
    if (m_address && m_length)
        munmap(m_address, m_length);
    // Delete before closing: once the lock is gone another opener could take the name.
    if (owner() && !m_url.empty())
        unlink(m_url.c_str());
    if (m_fd >= 0)
        close(m_fd);
}

std::shared_ptr<VNMemoryMappedFile> VNMemoryMappedFile::map(
    const std::filesystem::path& url, bool readonly, Error* error)
{
    std::shared_ptr<VNMemoryMappedFile> file = makeForURL(url, readonly, error);
    if (!file)
        return nullptr;

    const char* mode = readonly ? "RO" : "RW";
    // Neither call waits. A file already held under an incompatible lock fails at once with the
    // errno that flock set, and errno is saved before logging can change it.
    file->m_fd = open(url.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (file->m_fd < 0 || flock(file->m_fd, (readonly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int code = errno;
        failWith(error, code, format("Can't open file %s to map as %s", url.c_str(), mode));
        return nullptr;
    }
    // Audio is streamed through once per pass: read ahead, and let the pages go after use.
    posix_fadvise(file->m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    struct stat info;
    if (fstat(file->m_fd, &info) != 0) {
        const int code = errno;
        failWith(error, code, format("Error %d while getting file length of %s", code, url.c_str()));
        return nullptr;
    }
    // An empty file gives a length of 0, and mmap refuses zero bytes, so it fails below.
    file->m_length = uint64_t(info.st_size);
    void* address
        = mmap(nullptr, file->m_length, readonly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, file->m_fd, 0);
    if (address == MAP_FAILED) {
        const int code = errno;
        // Zeroing the length keeps the destructor from calling munmap on MAP_FAILED; the
        // descriptor is still closed there when the object is dropped.
        file->m_length = 0;
        failWith(error, code,
            format("Can't map file %s of %d bytes length into memory. Error %d", url.c_str(), int(info.st_size), code));
        return nullptr;
    }
    file->m_address = static_cast<uint8_t*>(address);
    madvise(address, file->m_length, MADV_SEQUENTIAL);
    return file;
}

std::shared_ptr<VNMemoryMappedFile> VNMemoryMappedFile::create(
    uint64_t length, const std::filesystem::path& url, Error* error)
{
    std::shared_ptr<VNMemoryMappedFile> file = makeForURL(url, false, error);
    if (!file)
        return nullptr;
    file->m_length = length;

    // A name taken by anything else (a file, a planted link) is refused, never followed.
    file->m_fd = open(url.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->m_fd < 0) {
        const int code = errno;
        file->m_length = 0;
        failWith(error, code, format("Can't open file %s to map as %s", url.c_str(), "RW"));
        return nullptr;
    }
    // From here on the file is ours: failing deletes it.
    file->setOwner(true);
    // Every return from here on drops the only reference, whose destructor deletes the file, since
    // it is now the owner, and closes the descriptor.
    if (flock(file->m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        file->m_length = 0;
        failWith(error, code, format("Can't open file %s to map as %s", url.c_str(), "RW"));
        return nullptr;
    }
    // posix_fallocate returns its error number instead of setting errno. A length of 0 is refused
    // up front with EINVAL, because mmap could not map it anyway.
    const int reserved = length ? posix_fallocate(file->m_fd, 0, off_t(length)) : EINVAL;
    if (reserved != 0) {
        file->m_length = 0;
        failWith(error, reserved,
            format("Error %d setting file %s size %llu", reserved, url.c_str(), (unsigned long long)length));
        return nullptr;
    }
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file->m_fd, 0);
    if (address == MAP_FAILED) {
        const int code = errno;
        file->m_length = 0;
        failWith(error, code,
            format("Can't map file %s of %llu bytes length into memory. Error %d", url.c_str(),
                (unsigned long long)length, code));
        return nullptr;
    }
    file->m_address = static_cast<uint8_t*>(address);
    return file;
}

std::shared_ptr<VNMemoryMappedFile> VNMemoryMappedFile::create(uint64_t length, Error* error)
{
    const std::filesystem::path url = VNTemporaryFileURL();
    if (url.empty()) {
        fail(error, Error::posix(EACCES, "No temporary file name could be made"));
        return nullptr;
    }
    return create(length, url, error);
}

std::shared_ptr<VNMemoryMappedFile> VNMemoryMappedFile::mapRange(
    const VNMemoryMappedFile& source, uint64_t location, uint64_t length, Error* error)
{
    const uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    const bool inside = location <= source.m_length && length <= source.m_length - location;
    void* address = MAP_FAILED;
    int code = EINVAL;
    // mmap needs a page-aligned file offset. With 4096-byte pages, a location of 8192 maps, while
    // 100 is refused, as is an empty or overhanging window, with the EINVAL set above.
    if (source.m_fd >= 0 && inside && length && location % pageSize == 0) {
        address = mmap(nullptr, length, PROT_READ, MAP_SHARED, source.m_fd, off_t(location));
        code = errno;
    }
    if (address == MAP_FAILED) {
        failWith(error, code,
            format("Can't map range [%llu;%llu) of file %s. Error %d", (unsigned long long)location,
                (unsigned long long)length, source.m_url.c_str(), code));
        return nullptr;
    }
    // The window keeps no descriptor or URL, so it is never an owner and read() copies from its
    // mapping.
    std::shared_ptr<VNMemoryMappedFile> file(new VNMemoryMappedFile);
    file->m_readonly = true;
    file->m_length = length;
    file->m_address = static_cast<uint8_t*>(address);
    return file;
}

void VNMemoryMappedFile::flush() const
{
    // MS_SYNC makes msync return only once the dirty pages are written to the file.
    if (m_address && m_length)
        msync(m_address, m_length, MS_SYNC);
}

void VNMemoryMappedFile::adviseWillNeed(uint64_t offset, uint64_t length) const
{
    if (!m_address || offset >= m_length)
        return;
    const uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned address, so the start is rounded down while the end stays
    // exact. With 4096-byte pages, offset 5000 and length 1000 advise [4096, 6000).
    const uint64_t start = offset - offset % pageSize;
    const uint64_t end = std::min(m_length, offset + std::min(length, m_length - offset));
    madvise(m_address + start, end - start, MADV_WILLNEED);
}

void VNMemoryMappedFile::release(uint64_t offset, uint64_t length) const
{
    if (!m_address || offset >= m_length || length == 0)
        return;
    const uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    // Inward to whole pages: a page shared with bytes outside the range stays.
    const uint64_t start = (offset + pageSize - 1) / pageSize * pageSize;
    const uint64_t end = std::min(m_length, offset + std::min(length, m_length - offset)) / pageSize * pageSize;
    if (start < end)
        madvise(m_address + start, end - start, MADV_DONTNEED);
}

bool VNMemoryMappedFile::populate(uint64_t offset, uint64_t length) const
{
#ifdef MADV_POPULATE_READ
    // Nothing to read in counts as success.
    if (!m_address || offset >= m_length)
        return true;
    const uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % pageSize;
    const uint64_t end = std::min(m_length, offset + std::min(length, m_length - offset));
    return madvise(m_address + start, end - start, MADV_POPULATE_READ) == 0;
#else
    (void)offset;
    (void)length;
    // Built without MADV_POPULATE_READ, it always answers false, so callers touch the pages
    // themselves.
    return false;
#endif
}

bool VNMemoryMappedFile::read(uint64_t offset, const iovec* parts, int count) const
{
    uint64_t length = 0;
    for (int k = 0; k < count; ++k)
        length += parts[k].iov_len;
    // The bound is written as a subtraction so that offset plus length cannot overflow.
    if (offset > m_length || length > m_length - offset)
        return false;
    if (m_fd < 0) {
        // Only a window lacks a descriptor; it copies straight from its own mapping, each part
        // after the last.
        for (int k = 0; k < count; offset += parts[k++].iov_len)
            std::memcpy(parts[k].iov_base, m_address + offset, parts[k].iov_len);
        return true;
    }
    iovec rest[16]; // a copy to advance through partial reads; IOV_MAX is at least 16
    while (count > 0) {
        // Works through the parts 16 at a time, copying each batch so its entries can be advanced.
        // Example: parts of 4096 and 4096 bytes and a read of 6000 leave the first part done and
        // the second starting 1904 bytes in with 2192 to go.
        const int now = std::min(count, int(sizeof rest / sizeof rest[0]));
        std::copy(parts, parts + now, rest);
        int left = now;
        iovec* next = rest;
        while (left > 0) {
            const ssize_t got = preadv(m_fd, next, left, off_t(offset));
            // A read interrupted by a signal before any bytes arrived is simply tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false; // an error, or the file was cut shorter than its mapping
            offset += uint64_t(got);
            // Past the parts filled whole, into the one filled in part.
            for (size_t done = size_t(got); done > 0;) {
                const size_t step = std::min(done, next->iov_len);
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + step;
                next->iov_len -= step;
                done -= step;
                if (next->iov_len == 0) {
                    ++next;
                    --left;
                }
            }
        }
        parts += now;
        count -= now;
    }
    return true;
}

int VNMemoryMappedFile::openUncached() const
{
    if (m_fd < 0 || !m_readonly)
        return -1;
    // The open descriptor, not the path: the file may have been renamed or replaced.
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    // Reopening gives a new open file description, so O_DIRECT does not change how m_fd reads.
    // Where the file system refuses O_DIRECT, open fails and -1 comes back.
    return open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
}

bool VNMemoryMappedFile::readUncached(int descriptor, uint64_t offset, const iovec* parts, int count) const
{
    // preadv takes at most IOV_MAX parts.
    if (descriptor < 0 || offset >= m_length || count <= 0 || count > IOV_MAX)
        return false;
    uint64_t length = 0;
    for (int k = 0; k < count; ++k)
        length += parts[k].iov_len;
    ssize_t got;
    // Retries only while a signal interrupts the read.
    while ((got = preadv(descriptor, parts, count, off_t(offset))) < 0 && errno == EINTR) { }
    // Anything shorter than the file's bytes (a file cut shorter than its mapping, a
    // read cut short) goes back to read(), which reads on or says so.
    return got >= 0 && uint64_t(got) >= std::min(length, m_length - offset);
}
