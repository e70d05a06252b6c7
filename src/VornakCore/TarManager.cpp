/*
 * Unpacks and packs tar archives using stdio streams. untar reads 512-byte headers one after
 * another and checks each header's checksum and size. It carries pending GNU long-name and pax
 * records over to the entry that follows them, refuses names and link targets that leave the
 * destination, and copies file data block by block through writeSegmentsFrom. tar gathers a
 * folder's contents with scanFolder and checks that every relative name fits the ustar name field.
 * It then writes all folder headers, then each file's header and data through readSegmentsFrom,
 * into a temporary file that is renamed over the target at the end. The helpers in the anonymous
 * namespace keep no state between calls.
 */
#include "TarManager.h"

#include "Log.h"
#include "VNDiskSpace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every header and every data run occupies whole blocks of this size, and offsets are advanced in
// multiples of it.
constexpr size_t kBlock = 512;
using Block = std::array<unsigned char, kBlock>;

// Header fields: offset and length.
constexpr size_t kNameOffset = 0, kNameLength = 100;
// Mode, uid and gid fields are 8 bytes each; the writer fills them with 7 octal digits and a zero
// byte.
constexpr size_t kModeOffset = 100, kUidOffset = 108, kGidOffset = 116;
constexpr size_t kSizeOffset = 124, kSizeLength = 12;
constexpr size_t kMtimeOffset = 136;
constexpr size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr size_t kTypeOffset = 156;
constexpr size_t kLinkOffset = 157, kLinkLength = 100;
constexpr size_t kMagicOffset = 257, kVersionOffset = 263;
constexpr size_t kPrefixOffset = 345, kPrefixLength = 155;

// One less than the name field, so a written name always leaves a terminating zero byte in the
// field.
constexpr size_t kMaxNameBytes = 99;
// The largest value an 11-digit octal field holds, about 8 GiB; larger files cannot be packed, and
// mtimes are clamped to it.
constexpr uint64_t kMaxOctalSize = 077777777777ULL; // 11 octal digits
// Cap on the data of a pax or long-name entry, which is read into memory whole: 64 KiB.
constexpr uint64_t kMaxLongNameBytes = 64 * 1024;

// NSCocoaErrorDomain codes used here.
constexpr int kFileReadCorruptFile = 259;
constexpr int kFileWriteUnknown = 512;
constexpr int kFileWriteNoPermission = 513;
constexpr int kFileWriteOutOfSpace = 640;

// Deleter so FilePtr closes its stream when it goes out of scope; streams handed off with
// release() are closed by hand instead.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, and 1000 gives 1024.
uint64_t roundUpToBlock(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// True for a zero length too, which lets a clean end of file count as the end of the archive.
bool isZero(const unsigned char* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

// A text field: up to its first zero byte, never beyond the field.
std::string field(const Block& block, size_t offset, size_t length)
{
    // strnlen stops at the field's end, so a field filled without a zero byte still yields exactly
    // length characters.
    const auto* begin = reinterpret_cast<const char*>(block.data() + offset);
    return std::string(begin, strnlen(begin, length));
}

// An octal number field: optional leading spaces, digits, then a zero byte or a space
// (or the end of the field). Empty means 0. Anything else, base-256 included, is refused.
std::optional<uint64_t> octalField(const Block& block, size_t offset, size_t length)
{
    // For the bytes "  0000644" followed by a zero byte, this skips two spaces, reads 0644 as 420
    // and accepts the rest.
    size_t i = 0;
    while (i < length && block[offset + i] == ' ')
        ++i;
    uint64_t value = 0;
    for (; i < length; ++i) {
        const unsigned char c = block[offset + i];
        if (c == 0 || c == ' ')
            break;
        // Refusing before the multiply keeps value*8 within 64 bits; a byte with the high bit set,
        // as in base-256 sizes, fails the digit test.
        if (c < '0' || c > '7' || value > (UINT64_MAX >> 3))
            return std::nullopt;
        value = value * 8 + uint64_t(c - '0');
    }
    // Past the terminator only zero bytes and spaces may follow, so "12 3" is refused.
    for (; i < length; ++i)
        if (block[offset + i] != 0 && block[offset + i] != ' ')
            return std::nullopt;
    return value;
}

// Archives written by earlier versions carry no checksum; one that is there must match,
// taken over the header with the checksum field read as spaces (signed or unsigned bytes).
bool checksumMatches(const Block& block)
{
    // A checksum field holding only zero bytes or spaces counts as absent, and the header passes.
    const bool empty = std::all_of(block.begin() + kChecksumOffset, block.begin() + kChecksumOffset + kChecksumLength,
        [](unsigned char b) { return b == 0 || b == ' '; });
    if (empty)
        return true;
    const std::optional<uint64_t> stored = octalField(block, kChecksumOffset, kChecksumLength);
    if (!stored)
        return false;
    // Both sums treat the 8 checksum bytes as spaces; the signed sum differs from the unsigned one
    // only where the header holds bytes above 127.
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        const unsigned char b = inField ? ' ' : block[i];
        unsignedSum += b;
        signedSum += static_cast<signed char>(b);
    }
    return int64_t(*stored) == unsignedSum || int64_t(*stored) == signedSum;
}

// Splits on slashes and drops empty pieces, so "a//b/" gives {"a", "b"}, and "" or "/" gives
// nothing; "." and ".." are kept for the callers to judge.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Running up to start == size lets the piece after the last slash be taken; start then moves
    // past the end and the loop stops.
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Whether a relative path, taken from the folder given by base (components), stays
// inside the root: never absolute, never climbing above it.
bool staysInside(std::vector<std::string> base, const std::string& path)
{
    // An empty path is refused here, so an entry with no name, or a link with no target, stops the
    // unpacking.
    if (path.empty() || path.front() == '/')
        return false;
    for (const std::string& part : components(path)) {
        // Each ".." removes one component: with base {"dir"}, "../x" ends as {"x"} and passes,
        // while "../../x" empties base first and fails.
        if (part == "..") {
            if (base.empty())
                return false;
            base.pop_back();
        } else if (part != ".") {
            base.push_back(part);
        }
    }
    return true;
}

// Entry names may not climb at all, even where they would come back down.
bool nameStaysInside(const std::string& name)
{
    const std::vector<std::string> parts = components(name);
    // staysInside already refuses absolute names and names that climb above the root; the extra
    // search also refuses "a/../b", which would stay inside.
    return staysInside({}, name) && std::find(parts.begin(), parts.end(), "..") == parts.end();
}

// A symbolic link's target is taken from the link's own folder, a hard link's from the root.
bool linkStaysInside(char type, const std::string& name, const std::string& target)
{
    // Hard link targets ('1') name entries of the archive, so they start from the root.
    if (type == '1')
        return staysInside({}, target);
    // For a symbolic link "dir/link" the folder is {"dir"}: target "../x" passes and "../../x"
    // fails.
    std::vector<std::string> folder = components(name);
    if (!folder.empty())
        folder.pop_back();
    // ".." anywhere in the link's own name was already refused, so the folder is literal.
    return staysInside(folder, target);
}

Error corrupt(const std::string& archive, const std::string& why)
{
    return Error::cocoa(kFileReadCorruptFile, "The archive " + archive + " is damaged: " + why);
}

// `what`: the entry as a message names it.
Error fileManagerError(const std::string& what, const std::error_code& ec)
{
    // Any error not matched below keeps the generic write-failure code.
    int code = kFileWriteUnknown;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted
        || ec == std::errc::read_only_file_system)
        code = kFileWriteNoPermission;
    else if (ec == std::errc::no_space_on_device)
        code = kFileWriteOutOfSpace;
    return Error::cocoa(code, what + " cannot be made a folder: " + ec.message());
}

Error posixError(int code, const std::string& what) { return Error::posix(code, what + ": " + std::strerror(code)); }

// Code 17 is what callers know a file that cannot be created by; the text says why.
Error creationError(const std::string& what, int cause)
{
    // The cause goes only into the text; the code stays 17 whatever errno was.
    return Error::posix(17, what + " cannot be created: " + std::strerror(cause));
}

// What a pax extended header ('x') sets for the entry after it.
struct PaxOverrides {
    // Each field is set by an 'x' header, then taken and reset by the next header that uses it.
    std::optional<std::string> path, linkPath;
    std::optional<uint64_t> size;
};

// Parses pax records, "<length> <key>=<value>\n" each, the length counting the whole
// record. Keys other than path, linkpath and size are read past. False when malformed.
bool parsePaxRecords(const std::string& data, PaxOverrides& overrides)
{
    size_t at = 0;
    while (at < data.size()) {
        size_t length = 0, digits = at;
        // The length < data.size() test stops the digit loop before length can overflow; a length
        // that grew past the data then fails the checks below.
        while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9' && length < data.size())
            length = length * 10 + size_t(data[digits++] - '0');
        // The length must cover at least its digits, the space and the newline, stay inside the
        // data and end on a newline. For "18 path=dir/a.txt\n", 18 covers the whole record.
        if (digits == at || digits >= data.size() || data[digits] != ' ' || length < digits - at + 2
            || length > data.size() - at || data[at + length - 1] != '\n')
            return false;
        // The record runs from after the space up to, but not including, the newline:
        // "path=dir/a.txt" in the example above.
        const std::string record = data.substr(digits + 1, at + length - 1 - (digits + 1));
        const size_t equals = record.find('=');
        // A record with no '=' or with an empty key fails the whole header.
        if (equals == std::string::npos || equals == 0)
            return false;
        const std::string key = record.substr(0, equals), value = record.substr(equals + 1);
        if (key == "path") {
            overrides.path = value;
        } else if (key == "linkpath") {
            overrides.linkPath = value;
        } else if (key == "size") {
            uint64_t size = 0;
            // At most nineteen decimal digits keeps the value below 2^64, so the sum below cannot
            // wrap.
            if (value.empty() || value.size() > 19
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            for (char c : value)
                size = size * 10 + uint64_t(c - '0');
            overrides.size = size;
        }
        // Moving by the record's own length puts the next record right after this newline.
        at += length;
    }
    return true;
}

// Skips an entry's data and its padding; with a zero size nothing is sought, so empty entries
// never fail here.
bool skipForward(FILE* archive, uint64_t size)
{
    const uint64_t padded = roundUpToBlock(size);
    return padded == 0 || fseeko(archive, off_t(padded), SEEK_CUR) == 0;
}

bool readExactly(FILE* archive, std::string& out, uint64_t size)
{
    // Reads the padded data so the stream ends on the next header, then keeps size bytes, cut
    // further at the first zero byte.
    out.assign(size_t(roundUpToBlock(size)), '\0');
    if (std::fread(out.data(), 1, out.size(), archive) != out.size())
        return false;
    out.resize(strnlen(out.data(), size_t(size)));
    return true;
}

} // namespace

bool TarManager::writeSegmentsFrom(FILE* archive, FILE* output, uint64_t length)
{
    Block block;
    uint64_t remaining = length;
    while (remaining > 0) {
        // Always reads a whole block, even for the last partial one, so the archive stream is left
        // on the next header's boundary.
        if (std::fread(block.data(), 1, kBlock, archive) != kBlock)
            return false;
        // Only the bytes still owed are written: a length of 1000 writes 512, then 488 of the
        // second block.
        const size_t part = size_t(std::min<uint64_t>(remaining, kBlock));
        if (std::fwrite(block.data(), 1, part, output) != part)
            return false;
        remaining -= part;
    }
    return true;
}

bool TarManager::readSegmentsFrom(FILE* input, FILE* archive, uint64_t length)
{
    Block block;
    uint64_t remaining = length;
    while (remaining > 0) {
        const size_t want = size_t(std::min<uint64_t>(remaining, kBlock));
        // The input must supply every announced byte; a short read means the file shrank after its
        // header was written.
        if (std::fread(block.data(), 1, want, input) != want)
            return false;
        // The last partial block is filled with zero bytes before it is written, so the archive
        // stays block aligned.
        if (want < kBlock)
            std::memset(block.data() + want, 0, kBlock - want);
        if (std::fwrite(block.data(), 1, kBlock, archive) != kBlock)
            return false;
        remaining -= want;
    }
    return true;
}

bool TarManager::untar(const std::string& archivePath, const std::string& destinationPath, Error* error)
{
    // Unpacks with default options: no limits, no filter and no progress.
    return untar(archivePath, destinationPath, error, Options {});
}

bool TarManager::untar(
    const std::string& archivePath, const std::string& destinationPath, Error* error, const Options& options)
{
    // Messages name the archive by its file name and entries by their names in it, never
    // the folder it is unpacked into: the user knows the one, not the other.
    const std::string shown = "\"" + fs::path(archivePath).filename().string() + "\"";
    // Builds the message prefix that names an entry by its name inside the archive.
    auto entry = [&](const std::string& name) { return "The entry \"" + name + "\" of the archive " + shown; };
    FilePtr archive(std::fopen(archivePath.c_str(), "rb"));
    if (!archive)
        return fail(error, posixError(13, "The archive " + shown + " cannot be opened"));

    struct stat info { };
    // Only a regular file's size is known. For anything else archiveSize is UINT64_MAX, so the
    // end-of-data check below practically never trips and progress reports a total of 0.
    const bool knownSize = fstat(fileno(archive.get()), &info) == 0 && S_ISREG(info.st_mode);
    const uint64_t archiveSize = knownSize ? uint64_t(info.st_size) : UINT64_MAX;

    uint64_t offset = 0;
    std::optional<std::string> longName, longLink;
    PaxOverrides pax;
    Block header;
    // Total bytes the files may take, derived from the caller's cap and the room at the
    // destination.
    const uint64_t maxBytes = VNExpansionLimit(destinationPath, options.maxTotalBytes);
    uint64_t madeBytes = 0, madeEntries = 0;
    for (;;) {
        // Progress is reported before each header after the first, with the bytes consumed so far.
        if (options.progress && offset > 0)
            options.progress(offset, knownSize ? archiveSize : 0);
        const size_t got = std::fread(header.data(), 1, kBlock, archive.get());
        // A short read ends the archive. The end is clean only when the leftover bytes are all
        // zero and no long-name or pax record is waiting for an entry.
        if (got < kBlock) {
            if (std::ferror(archive.get()))
                return fail(error, posixError(EIO, "The archive " + shown + " cannot be read"));
            if (!isZero(header.data(), got) || longName || longLink || pax.path || pax.linkPath || pax.size)
                return fail(error, corrupt(shown, "it ends inside a header"));
            return true;
        }
        offset += kBlock;
        // All-zero blocks, including the end-of-archive marker, are passed over; reading goes on
        // until the file ends.
        if (isZero(header.data(), kBlock))
            continue;
        if (!checksumMatches(header))
            return fail(error, corrupt(shown, "header checksum mismatch at byte " + std::to_string(offset - kBlock)));
        // A pending pax size replaces this one header's size field and is then cleared.
        std::optional<uint64_t> size = pax.size;
        pax.size.reset();
        // A high bit in the first size byte marks a base-256 size, which is refused as too large
        // unless a pax size stands in for it.
        if (!size && (header[kSizeOffset] & 0x80))
            return fail(error, corrupt(shown, "entry too large"));
        if (!size)
            size = octalField(header, kSizeOffset, kSizeLength);
        if (!size)
            return fail(error, corrupt(shown, "bad size field at byte " + std::to_string(offset - kBlock)));
        // The rounded data must fit in what is left of the archive after this header.
        if (roundUpToBlock(*size) > archiveSize - offset)
            return fail(error, corrupt(shown, "an entry's data runs past the end"));

        char type = char(header[kTypeOffset]);
        std::string name = field(header, kNameOffset, kNameLength);
        // Names are chosen in this order: a pax path, then a GNU long name, then the ustar prefix
        // joined to the name field. Taking a pax path also drops any pending long name.
        if (pax.path) {
            name = std::move(*pax.path);
            pax.path.reset();
            longName.reset();
        } else if (longName) {
            name = std::move(*longName);
            longName.reset();
        } else if (std::memcmp(header.data() + kMagicOffset,
                       "ustar\0"
                       "00",
                       8)
            == 0) {
            // The prefix is used only for headers carrying the ustar magic and version bytes
            // compared above.
            const std::string prefix = field(header, kPrefixOffset, kPrefixLength);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        // Link targets are chosen in the same order as names: a pax linkpath, then a GNU 'K' long
        // link, then the header's link field.
        std::string linkTarget = field(header, kLinkOffset, kLinkLength);
        if (pax.linkPath) {
            linkTarget = std::move(*pax.linkPath);
            pax.linkPath.reset();
            longLink.reset();
        } else if (longLink) {
            linkTarget = std::move(*longLink);
            longLink.reset();
        }
        // Old archives mark regular files with a zero type, and folders with a zero type
        // and a name ending in a slash; '7' (contiguous file) is a regular file too.
        if (type == '\0' || type == '7')
            type = !name.empty() && name.back() == '/' ? '5' : '0';

        // The records merge into pax, overriding earlier keys, and apply to the next header; their
        // block-padded data is consumed here.
        if (type == 'x') {
            std::string text;
            if (*size > kMaxLongNameBytes || !readExactly(archive.get(), text, *size) || !parsePaxRecords(text, pax))
                return fail(error, corrupt(shown, "bad extended header at byte " + std::to_string(offset - kBlock)));
            offset += roundUpToBlock(*size);
            continue;
        }

        // An 'L' entry holds the next entry's name and a 'K' entry its link target, both cut at
        // the first zero byte by readExactly.
        if (type == 'L' || type == 'K') {
            std::string text;
            if (*size > kMaxLongNameBytes || !readExactly(archive.get(), text, *size))
                return fail(error, corrupt(shown, "bad long name entry"));
            (type == 'L' ? longName : longLink) = std::move(text);
            offset += roundUpToBlock(*size);
            continue;
        }

        // Only files and folders are made. Hard and symbolic links are checked here but skipped
        // further down, so a link pointing out still refuses the whole archive.
        const bool creates = type == '0' || type == '5';
        const bool isLink = type == '1' || type == '2';
        if ((creates || isLink) && !nameStaysInside(name))
            return fail(error, posixError(EINVAL, entry(name) + " would leave its folder"));
        if (isLink && !linkStaysInside(type, name, linkTarget))
            return fail(error,
                posixError(EINVAL, "The link \"" + name + "\" of the archive " + shown + " points out of its folder"));

        // The filter sees "dir/" as "dir".
        std::string bareName = name;
        while (bareName.size() > 1 && bareName.back() == '/')
            bareName.pop_back();
        // Entries the filter rejects are read past and count toward neither limit.
        if (creates && options.wanted && !options.wanted(bareName)) {
            if (!skipForward(archive.get(), *size))
                return fail(error, corrupt(shown, "it ends inside " + name));
            offset += roundUpToBlock(*size);
            continue;
        }
        // Folders and files both count. The increment comes first, so with maxEntries 2 the third
        // entry to be made fails.
        if (creates && ++madeEntries > options.maxEntries)
            return fail(error, posixError(EFBIG, "The archive " + shown + " holds too many entries"));
        // Clamping keeps the subtraction from wrapping: with maxBytes 100 and 60 already made, a
        // 50-byte file exceeds the 40 left and fails.
        if (type == '0' && *size > maxBytes - std::min(madeBytes, maxBytes)) {
            // A limit below the caller's cap came from the room at the destination, so the message
            // blames disk space rather than the archive.
            if (maxBytes < options.maxTotalBytes)
                return fail(error,
                    posixError(ENOSPC,
                        "The archive " + shown
                            + " needs more room than the disk can "
                              "spare ("
                            + std::to_string(maxBytes >> 20) + " MB)"));
            return fail(error,
                posixError(
                    EFBIG, "The archive " + shown + " unpacks to more than " + std::to_string(maxBytes >> 20) + " MB"));
        }
        // Only file data counts toward the byte limit; folders add nothing.
        madeBytes += type == '0' ? *size : 0;

        // Here name has no ".." component and is not absolute, so the path stays under the
        // destination.
        const std::string path = destinationPath + "/" + name;
        if (type == '0') {
            // Replacing never follows a link already standing at that name.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            // The file is created with 0666 less the umask, and an existing file is truncated; the
            // header's mode and mtime are not applied.
            if (fd < 0)
                return fail(error, creationError(entry(name), errno));
            // When fdopen fails, the descriptor is still this code's own, hence the explicit
            // close.
            FilePtr output(fdopen(fd, "wb"));
            if (!output) {
                const int cause = errno;
                ::close(fd);
                return fail(error, creationError(entry(name), cause));
            }
            if (!writeSegmentsFrom(archive.get(), output.get(), *size)) {
                // An error flag on the output separates a failed write from an archive that ran
                // out in mid-entry.
                if (std::ferror(output.get()))
                    return fail(error, posixError(errno ? errno : EIO, entry(name) + " cannot be written"));
                return fail(error, corrupt(shown, "it ends inside the data of " + name));
            }
            // Leave the archive at the next header even though the last block was partly used.
            if (std::fclose(output.release()) != 0)
                return fail(error, posixError(errno, entry(name) + " cannot be written"));
        } else if (type == '5') {
            std::error_code ec;
            // symlink_status does not follow links, so a link at a folder's name counts as
            // something other than a folder and fails with not_a_directory.
            const fs::file_status existing = fs::symlink_status(path, ec);
            if (fs::exists(existing) && !fs::is_directory(existing))
                return fail(error, fileManagerError(entry(name), std::make_error_code(std::errc::not_a_directory)));
            // create_directories returns false without an error when the folder already exists, so
            // only a set error code fails.
            if (!fs::exists(existing) && !fs::create_directories(path, ec) && ec)
                return fail(error, fileManagerError(entry(name), ec));
        } else {
            if (type != 'g') // a pax global header sets nothing we keep
                logLine("Skipping link %d", int(header[kTypeOffset]));
            // Links, pax global headers and every other type end up here, with their data skipped.
            if (!skipForward(archive.get(), *size))
                return fail(error, corrupt(shown, "it ends inside " + name));
        }
        // Advances past the entry's padded data to where the next header starts.
        offset += roundUpToBlock(*size);
    }
}

namespace {

// Fills one ustar header with the name, mode, zero uid and gid, size, clamped mtime, type, magic
// and checksum. The caller ensures the name fits in 99 bytes.
bool writeHeader(FILE* archive, const std::string& name, char type, uint64_t size, const struct stat& info)
{
    // Zeroed first, so the link name, the prefix and other unused fields stay zero, and the name
    // keeps its terminator.
    Block block {};
    std::memcpy(block.data() + kNameOffset, name.data(), name.size());
    auto octal = [&block](size_t offset, size_t digits, uint64_t value) {
        // snprintf writes the given number of octal digits plus a zero byte, filling a field one
        // byte longer: mode 0644 becomes "0000644" and a zero byte.
        std::snprintf(reinterpret_cast<char*>(block.data() + offset), digits + 1, "%0*llo", int(digits),
            static_cast<unsigned long long>(value));
    };
    octal(kModeOffset, 7, info.st_mode & 07777);
    octal(kUidOffset, 7, 0);
    octal(kGidOffset, 7, 0);
    octal(kSizeOffset, 11, size);
    // Negative times become 0, and times past 11 octal digits become the largest value that fits.
    octal(kMtimeOffset, 11, uint64_t(std::clamp<int64_t>(info.st_mtime, 0, int64_t(kMaxOctalSize))));
    block[kTypeOffset] = static_cast<unsigned char>(type);
    // The literal is split so that "\0" and "00" stay apart; written as one piece, "\000" would be
    // a single octal escape.
    std::memcpy(block.data() + kMagicOffset,
        "ustar\0"
        "00",
        8);
    // The checksum is summed with its own field set to spaces, the same way checksumMatches reads
    // it back.
    std::memset(block.data() + kChecksumOffset, ' ', kChecksumLength);
    unsigned sum = 0;
    for (unsigned char b : block)
        sum += b;
    // Six octal digits always suffice, because the largest possible sum, 512 × 255 = 130560, is
    // 377000 in octal. The zero byte and the space after the digits end the field.
    std::snprintf(reinterpret_cast<char*>(block.data() + kChecksumOffset), 7, "%06o", sum);
    block[kChecksumOffset + 6] = 0;
    block[kChecksumOffset + 7] = ' ';
    return std::fwrite(block.data(), 1, kBlock, archive) == kBlock;
}

// Keeps a lone "/" as it is; "a//" becomes "a".
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

bool TarManager::scanFolder(
    const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders)
{
    // Errors are logged, never returned: the function always gives true, and a folder that cannot
    // be listed contributes nothing.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        logLine("Cannot list %s: %s", folder.c_str(), ec.message().c_str());
        return true;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statError;
        // symlink_status keeps links from being followed, so a link to a folder cannot lead the
        // scan elsewhere or into a loop. Entries whose status fails are dropped.
        const fs::file_status status = it->symlink_status(statError);
        if (statError)
            continue;
        const std::string path = folder + "/" + it->path().filename().string();
        if (fs::is_directory(status)) {
            // Each folder goes in before the recursion into it, so every parent precedes its
            // contents in folders.
            folders.push_back(path);
            scanFolder(path, files, folders);
        } else if (fs::is_regular_file(status)) {
            files.push_back(path);
        }
    }
    if (ec)
        logLine("Cannot list all of %s: %s", folder.c_str(), ec.message().c_str());
    return true;
}

bool TarManager::tar(const std::string& sourcePath, const std::string& archivePath, Error* error, bool skipRoot)
{
    // Trailing slashes are removed so that the parent and the relative names below are computed
    // from a clean path.
    const std::string source = withoutTrailingSlashes(sourcePath);
    std::vector<std::string> files, folders;
    std::error_code ec;
    if (fs::is_directory(source, ec)) {
        folders.push_back(source);
        scanFolder(source, files, folders);
    } else if (fs::is_regular_file(source, ec)) {
        // A lone file keeps its own name: with skipRoot nothing would be left to call it.
        files.push_back(source);
        skipRoot = false;
    } else {
        return fail(error, posixError(ENOENT, "There is no file or folder at " + source + " to pack"));
    }

    const size_t slash = source.find_last_of('/');
    // base is the part stripped from every path: the source itself with skipRoot, otherwise its
    // parent. For "/data/photos", base is "/data", skip is 6, and "/data/photos/a.jpg" becomes
    // "photos/a.jpg"; with skipRoot, skip is 13 and it becomes "a.jpg".
    const std::string base = skipRoot ? source : (slash == std::string::npos ? std::string() : source.substr(0, slash));
    // A base of "/" already ends in the slash, so only one byte is skipped; an empty base, from a
    // source with no slash, skips nothing.
    const size_t skip = base.empty() ? 0 : (base == "/" ? 1 : base.size() + 1);
    auto relative = [skip](const std::string& path) { return path.substr(skip); };

    // All names are checked before anything is created, so a name that is too long leaves no
    // partial archive. Paths no longer than skip, such as the root under skipRoot, are not entries
    // and are not checked.
    for (const auto* list : { &folders, &files })
        for (const std::string& path : *list)
            if (path.size() > skip && relative(path).size() > kMaxNameBytes)
                return fail(
                    error, posixError(ENAMETOOLONG, "The path " + relative(path) + " is too long for a tar entry"));

    // Written beside the archive and renamed over it once complete.
    std::string temporary = archivePath + ".XXXXXX";
    // The temporary sits beside the archive, so the final rename stays on one file system;
    // mkostemp replaces the six X characters and creates the file with mode 0600.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, posixError(13, "The archive " + archivePath + " cannot be created"));
    FilePtr archive(fdopen(fd, "wb"));
    if (!archive) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, posixError(13, "The archive " + archivePath + " cannot be created"));
    }
    // Closes and deletes the temporary before reporting the failure, leaving any archive already
    // at archivePath as it was.
    auto abandon = [&](Error failure) {
        archive.reset();
        ::unlink(temporary.c_str());
        return fail(error, std::move(failure));
    };
    auto writeFailed = [&]() {
        return abandon(posixError(errno ? errno : EIO, "The archive " + archivePath + " cannot be written"));
    };

    for (const std::string& folder : folders) {
        // Leaves out the source folder itself when skipRoot made it the base.
        if (folder.size() <= skip)
            continue;
        struct stat info { };
        // A folder that cannot be stat'ed is still written, as mode 0755 with a zero mtime.
        if (::stat(folder.c_str(), &info) != 0)
            info.st_mode = 0755;
        if (!writeHeader(archive.get(), relative(folder), '5', 0, info))
            return writeFailed();
    }
    for (const std::string& file : files) {
        FilePtr input(std::fopen(file.c_str(), "rb"));
        struct stat info { };
        // fstat on the opened stream gives the size of the very file being read; files that vanish
        // or cannot be opened are logged and left out.
        if (!input || fstat(fileno(input.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
            logLine("Leaving %s out of %s: it cannot be read", file.c_str(), archivePath.c_str());
            continue;
        }
        const uint64_t size = uint64_t(info.st_size);
        if (size > kMaxOctalSize)
            return abandon(posixError(EFBIG, "The file " + file + " is too large for a tar entry"));
        if (!writeHeader(archive.get(), relative(file), '0', size, info))
            return writeFailed();
        // Cleared so that writeFailed reports this copy's errno, or EIO when nothing set it.
        errno = 0;
        // Exactly the size in the header is copied, so a file that grew is cut to that size, and
        // one that shrank fails.
        if (!readSegmentsFrom(input.get(), archive.get(), size)) {
            if (std::ferror(archive.get()))
                return writeFailed();
            return abandon(posixError(EIO, "The file " + file + " changed while it was packed"));
        }
    }

    // Two zero blocks end the archive. Flushing and fsync before the rename make the complete file
    // durable before it takes the archive's name.
    const Block zero {};
    if (std::fwrite(zero.data(), 1, kBlock, archive.get()) != kBlock
        || std::fwrite(zero.data(), 1, kBlock, archive.get()) != kBlock || std::fflush(archive.get()) != 0
        || fsync(fileno(archive.get())) != 0)
        return writeFailed();
    struct stat existing { };
    // The archive keeps the permission bits of the file it replaces, or gets 0644 when there was
    // none.
    fchmod(fileno(archive.get()), ::stat(archivePath.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0644);
    // release() hands the stream to fclose so the deleter does not close it a second time.
    if (std::fclose(archive.release()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(error, posixError(code, "The archive " + archivePath + " cannot be written"));
    }
    // rename replaces any existing archive in one step; permission errors are reported as code 13,
    // like the other cannot-be-created failures.
    if (std::rename(temporary.c_str(), archivePath.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(error,
            posixError(
                code == EACCES || code == EPERM ? 13 : code, "The archive " + archivePath + " cannot be created"));
    }
    return true;
}
