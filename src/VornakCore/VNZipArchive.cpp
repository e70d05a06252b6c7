/*
 * Lists and unpacks zip archives through minizip, refusing entries that could write outside the
 * destination or go past the given limits. checkedEntries walks the central directory once and
 * checks every entry's name, kind, count and stated size before anything is written. unzip then
 * compares the total with the room on disk, walks the directory a second time in the same order,
 * and unpacks each entry through unpackEntry. Unpacking records each folder and new file it makes,
 * and unless commit is reached its destructor removes them again. Messages name the archive and
 * entry, never the destination path.
 */
#include "VNZipArchive.h"

#include "AtomicFile.h"
#include "VNDiskSpace.h"

#include <minizip/unzip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Longer names are refused; the name buffer holds one byte more, for the terminating NUL.
constexpr size_t kMaxNameLength = 1024;
// Hosts whose external attributes carry a Unix mode in their upper 16 bits.
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;

struct ZipCloser {
    void operator()(void* file) const { unzClose(static_cast<unzFile>(file)); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// Every message names the archive by its file name and an entry by its name in it: the
// user knows those, never the folder it is unpacked into (often one of ours).
std::string archiveName(const fs::path& archive) { return "\"" + archive.filename().string() + "\""; }

std::string entryOf(const fs::path& archive, const std::string& name)
{
    return "The entry \"" + name + "\" of the archive " + archiveName(archive);
}

Error damaged(const fs::path& archive, const std::string& what)
{
    return Error::cocoa(259, "The archive " + archiveName(archive) + " is damaged: " + what);
}

Error refused(const fs::path& archive, const std::string& name, const std::string& why)
{
    return Error::posix(EINVAL, entryOf(archive, name) + " " + why);
}

Error tooLarge(const fs::path& archive, const std::string& what)
{
    return Error::posix(EFBIG, "The archive " + archiveName(archive) + " " + what);
}

std::vector<std::string> componentsOf(const std::string& name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t slash = name.find('/', start);
        const size_t end = slash == std::string::npos ? name.size() : slash;
        // Every slash splits, so "a//b" gives "a", "" and "b"; that empty part is what makes
        // isSafeEntryName refuse it.
        parts.push_back(name.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // A folder's trailing '/' leaves one empty part at the end.
    if (!parts.empty() && parts.back().empty() && name.size() > 1 && name.back() == '/')
        parts.pop_back();
    return parts;
}

// Reads the current entry's header and checks it; `entry` gets its name and size.
bool readEntry(unzFile zip, const fs::path& archive, VNZipArchive::Entry& entry, Error* error)
{
    unz_file_info64 info {};
    std::array<char, kMaxNameLength + 1> name {};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
        return fail(error, damaged(archive, "an entry header cannot be read"));
    // size_filename is the length stated in the header, which can exceed what the buffer received;
    // the refused name shown is its first 1024 characters plus "...".
    if (info.size_filename > kMaxNameLength)
        return fail(error, refused(archive, std::string(name.data(), kMaxNameLength) + "...", "has too long a name"));
    entry.name.assign(name.data(), info.size_filename);
    entry.size = info.uncompressed_size;
    entry.isFolder = !entry.name.empty() && entry.name.back() == '/';
    if (!VNZipArchive::isSafeEntryName(entry.name))
        return fail(error, refused(archive, entry.name, "would leave its folder"));
    // Bit 0 of the zip general-purpose flag marks an encrypted entry.
    if (info.flag & 1u)
        return fail(error, refused(archive, entry.name, "is encrypted"));
    // The high byte of "version made by" names the host system, and for Unix-like hosts the upper
    // 16 bits of the external attributes are an st_mode value.
    const unsigned host = unsigned(info.version >> 8);
    const unsigned mode = unsigned(info.external_fa >> 16);
    // Only permission bits (no file type) are common and mean a plain file or folder.
    if ((host == kHostUnix || host == kHostDarwin) && (mode & S_IFMT) != 0) {
        if (S_ISLNK(mode))
            return fail(error, refused(archive, entry.name, "is a link"));
        if (!S_ISREG(mode) && !S_ISDIR(mode))
            return fail(error, refused(archive, entry.name, "is not a file or a folder"));
    }
    return true;
}

bool checkedEntries(unzFile zip, const fs::path& archive, std::vector<VNZipArchive::Entry>& out, Error* error,
    const VNZipArchive::Limits& limits)
{
    unz_global_info64 global {};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
        return fail(error, damaged(archive, "its directory cannot be read"));
    // The stated count is checked first, to refuse a huge directory early; the walk below counts
    // again because the entries actually found may differ.
    if (global.number_entry > limits.maxEntries)
        return fail(error, tooLarge(archive, "holds too many entries"));
    out.clear();
    uint64_t total = 0;
    for (int status = unzGoToFirstFile(zip); status != UNZ_END_OF_LIST_OF_FILE; status = unzGoToNextFile(zip)) {
        if (status != UNZ_OK)
            return fail(error, damaged(archive, "its directory is cut short"));
        VNZipArchive::Entry entry;
        if (!readEntry(zip, archive, entry, error))
            return false;
        if (out.size() >= limits.maxEntries)
            return fail(error, tooLarge(archive, "holds too many entries"));
        // Subtracting instead of adding keeps the check from overflowing, since total never
        // exceeds maxTotalBytes: with a limit of 100 and a total of 90, an entry of 20 is refused
        // because 20 > 10.
        if (entry.size > limits.maxTotalBytes - total)
            return fail(
                error, tooLarge(archive, "unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes"));
        total += entry.size;
        out.push_back(std::move(entry));
    }
    return true;
}

// What an unpacking made, removed again when it fails.
class Unpacking {
public:
    Unpacking(fs::path destination, fs::path archive)
        : m_destination(std::move(destination))
        , m_archive(std::move(archive))
    {
    }
    ~Unpacking()
    {
        // After commit nothing is removed. Before it, files go first, then folders newest first,
        // so inner folders go before the destination and its parents.
        if (m_committed)
            return;
        std::error_code ignored;
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it)
            fs::remove(*it, ignored);
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it)
            fs::remove_all(*it, ignored);
    }
    void commit() { m_committed = true; }

    bool makeDestination(Error* error)
    {
        std::vector<fs::path> missing;
        // Walks up from the destination, collecting each level that does not exist yet, and stops
        // at the root. symlink_status makes a dangling link count as existing. These are the
        // folders the call below will create.
        for (fs::path p = m_destination; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path())
                break;
        }
        std::error_code ec;
        fs::create_directories(m_destination, ec);
        // The path is also checked to be a folder; a failure that set no error code is reported as
        // ENOTDIR.
        if (ec || !fs::is_directory(m_destination)) {
            const int cause = ec ? ec.value() : ENOTDIR;
            return fail(error,
                Error::posix(cause,
                    "The archive " + archiveName(m_archive) + " cannot be unpacked: its folder cannot be made ("
                        + std::strerror(cause) + ")"));
        }
        // Inserted shallowest first, so the destructor's reverse walk removes the destination
        // before its missing parents.
        m_folders.insert(m_folders.end(), missing.rbegin(), missing.rend());
        return true;
    }

    // Makes (or checks) each folder of `parts` below the destination; only real
    // folders are walked through, never a link.
    bool makeFolders(const std::vector<std::string>& parts, size_t count, const std::string& name, Error* error)
    {
        fs::path path = m_destination;
        std::string inside; // the folder as the archive names it
        for (size_t i = 0; i < count; ++i) {
            path /= parts[i];
            inside += parts[i] + "/";
            struct stat info { };
            // lstat does not follow links, so a link standing where a folder should be is refused,
            // not walked through, even when it points to a real folder.
            if (lstat(path.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode))
                    return fail(error, refused(m_archive, name, "would pass through something that is not a folder"));
                continue;
            }
            if (mkdir(path.c_str(), 0755) != 0) {
                const int cause = errno;
                return fail(error,
                    Error::posix(cause,
                        "The folder \"" + inside + "\" of the archive " + archiveName(m_archive)
                            + " cannot be made: " + std::strerror(cause)));
            }
            // Only folders made here are recorded; folders that already existed are never removed
            // on failure.
            m_folders.push_back(path);
        }
        return true;
    }

    void madeFile(const fs::path& path) { m_files.push_back(path); }
    const fs::path& destination() const { return m_destination; }

private:
    fs::path m_destination;
    fs::path m_archive;
    std::vector<fs::path> m_files;
    std::vector<fs::path> m_folders;
    bool m_committed = false;
};

bool unpackEntry(unzFile zip, const fs::path& archive, const VNZipArchive::Entry& entry, Unpacking& unpacking,
    uint64_t& written, const VNZipArchive::Limits& limits, Error* error)
{
    const std::vector<std::string> parts = componentsOf(entry.name);
    if (entry.isFolder)
        return unpacking.makeFolders(parts, parts.size(), entry.name, error);
    // For a file only its parent folders are made, parts.size() - 1 of them: "a/b/c.txt" makes "a"
    // and "a/b".
    if (!unpacking.makeFolders(parts, parts.size() - 1, entry.name, error))
        return false;

    const fs::path path = unpacking.destination() / entry.name;
    struct stat before { };
    const bool existed = lstat(path.c_str(), &before) == 0;
    // An existing regular file is overwritten; a folder, link or device at that path is refused.
    if (existed && !S_ISREG(before.st_mode))
        return fail(error, refused(archive, entry.name, "would replace something that is not a file"));
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return fail(error, damaged(archive, "the entry \"" + entry.name + "\" cannot be read"));
    // O_NOFOLLOW also refuses a link put in place after the lstat above.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int cause = errno;
        unzCloseCurrentFile(zip);
        return fail(
            error, Error::posix(cause, entryOf(archive, entry.name) + " cannot be unpacked: " + std::strerror(cause)));
    }
    // A file that was already there is not recorded, so it is not removed when the unpacking
    // fails.
    if (!existed)
        unpacking.madeFile(path);

    std::array<char, 64 * 1024> buffer;
    uint64_t entryBytes = 0;
    bool ok = true;
    Error failure;
    for (;;) {
        const int n = unzReadCurrentFile(zip, buffer.data(), unsigned(buffer.size()));
        if (n == 0)
            break;
        if (n < 0) {
            failure = damaged(archive, "the entry \"" + entry.name + "\" cannot be inflated");
            ok = false;
            break;
        }
        entryBytes += uint64_t(n);
        written += uint64_t(n);
        // What is written is bounded both by the entry's stated size and by the running total over
        // all entries. An entry that inflates beyond its header stops here instead of filling the
        // disk.
        if (entryBytes > entry.size || written > limits.maxTotalBytes) {
            failure = Error::posix(EFBIG, entryOf(archive, entry.name) + " holds more than it states");
            ok = false;
            break;
        }
        if (!writeAll(fd, std::string_view(buffer.data(), size_t(n)))) {
            const int cause = errno ? errno : EIO;
            failure = Error::posix(EIO, entryOf(archive, entry.name) + " cannot be unpacked: " + std::strerror(cause));
            ok = false;
            break;
        }
    }
    // The current entry is closed on every path; minizip reports a checksum mismatch here, when
    // the entry is closed.
    const int closed = unzCloseCurrentFile(zip);
    if (ok && closed == UNZ_CRCERROR) {
        failure = damaged(archive, "the entry \"" + entry.name + "\" fails its checksum");
        ok = false;
    }
    // An entry that ends early is caught by comparing with its stated size. Each check requires
    // ok, so only the first failure is kept.
    if (ok && entryBytes != entry.size) {
        failure = damaged(archive, "the entry \"" + entry.name + "\" is cut short");
        ok = false;
    }
    // The descriptor is always closed, but a close error counts only when nothing failed before
    // it.
    if (::close(fd) != 0 && ok) {
        failure = Error::posix(EIO, entryOf(archive, entry.name) + " cannot be unpacked: " + std::strerror(errno));
        ok = false;
    }
    return ok ? true : fail(error, std::move(failure));
}

} // namespace

bool VNZipArchive::isSafeEntryName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/')
        return false;
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    // A drive letter ("C:") makes a name absolute where such names mean anything.
    if (name.size() >= 2 && name[1] == ':')
        return false;
    // componentsOf drops the trailing empty part, so "dir/" passes, while "a//b", "./x" and
    // "a/../b" are refused.
    for (const std::string& part : componentsOf(name))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

bool VNZipArchive::entries(const fs::path& archive, std::vector<Entry>& out, Error* error, const Limits& limits)
{
    ZipHandle zip(unzOpen64(archive.c_str()));
    if (!zip)
        return fail(error, Error::posix(13, "The archive " + archiveName(archive) + " cannot be opened"));
    return checkedEntries(static_cast<unzFile>(zip.get()), archive, out, error, limits);
}

bool VNZipArchive::unzip(const fs::path& archive, const fs::path& destination, Error* error, const Limits& limits)
{
    ZipHandle handle(unzOpen64(archive.c_str()));
    if (!handle)
        return fail(error, Error::posix(13, "The archive " + archiveName(archive) + " cannot be opened"));
    auto* zip = static_cast<unzFile>(handle.get());
    std::vector<Entry> list;
    // Every entry is checked before the destination is touched, so a refused archive leaves
    // nothing behind.
    if (!checkedEntries(zip, archive, list, error, limits))
        return false;
    uint64_t stated = 0;
    for (const Entry& entry : list)
        stated += entry.size;
    // Sizes are shown in whole megabytes, rounded down: 3,500,000 bytes shows as 3 MB.
    if (const uint64_t room = VNExpansionLimit(destination, limits.maxTotalBytes); stated > room)
        return fail(error,
            Error::posix(ENOSPC,
                "The archive " + archiveName(archive) + " unpacks to " + std::to_string(stated >> 20)
                    + " MB, more than the disk can spare (" + std::to_string(room >> 20) + " MB)"));

    Unpacking unpacking(destination, archive);
    if (!unpacking.makeDestination(error))
        return false;
    uint64_t written = 0;
    size_t index = 0;
    for (int status = unzGoToFirstFile(zip); status != UNZ_END_OF_LIST_OF_FILE;
         status = unzGoToNextFile(zip), ++index) {
        // The second walk must meet the checked entries in the same order; a longer or unreadable
        // directory is taken as damage.
        if (status != UNZ_OK || index >= list.size())
            return fail(error, damaged(archive, "its directory changed while it was read"));
        // Returning before commit lets Unpacking's destructor remove everything made so far.
        if (!unpackEntry(zip, archive, list[index], unpacking, written, limits, error))
            return false;
    }
    unpacking.commit();
    return true;
}
