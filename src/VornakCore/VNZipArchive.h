#pragma once

// Reads zip archives that come from outside: session packages (".vtq") and stem
// archives (".zip"). Built on minizip's unzip; every name and size the archive
// states is checked before anything is written.
//
// What is refused (the whole archive, before a byte is written):
// - an entry name that is absolute ("/x", "C:x"), holds a backslash, a NUL, an empty,
//   "." or ".." component, or is longer than 1024 bytes;
// - an entry the archive marks as a symbolic link (Unix mode in the external
//   attributes) or as any other special file;
// - more entries than `Limits::maxEntries`, or stated sizes that add up to more than
//   `Limits::maxTotalBytes`, or to more than the disk can spare (VNExpansionLimit);
// - an encrypted entry.
// While unpacking, an entry whose data runs past its stated size, fails its CRC or
// cannot be inflated stops the unpacking. Files are created with O_NOFOLLOW under
// folders the unpacking checked are real folders inside the destination, so a link
// already lying in the destination is never followed either.
//
// On failure nothing the unpacking made is left: the files and folders it created are
// removed (a destination it created goes with them); a file of the same name that was
// there before and that the archive already replaced stays replaced.
// Error descriptions name the archive by its file name and an entry by its name inside
// it, never a path of the folder unpacked into (a folder of the application's own, for
// stems and packages alike).
// Errors: NSPOSIXErrorDomain 22 (EINVAL) for a refused name or link, 27 (EFBIG) for
// the caps, 28 (ENOSPC) for the disk, 13 when the archive cannot be opened, 5 (EIO) for a write that fails;
// NSCocoaErrorDomain 259 for a damaged archive.
//
// Any thread but the render thread; calls share no state.

#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What one unpacking may make at most.
struct VNZipLimits {
    // Sum of the uncompressed sizes of all entries.
    uint64_t maxTotalBytes = uint64_t(4) << 30;
    size_t maxEntries = 20000;
};

class VNZipArchive {
public:
    using Limits = VNZipLimits;

    struct Entry {
        std::string name; // as stored, '/'-separated; folders end in '/'
        uint64_t size = 0; // uncompressed, as stated
        bool isFolder = false;
    };

    // The entries the archive states, after the checks above (none written).
    static bool entries(const std::filesystem::path& archive, std::vector<Entry>& out, Error* error = nullptr,
        const Limits& limits = Limits());

    // Unpacks every entry into `destination` (made, with its parents, when missing),
    // making folders as needed and replacing files of the same name.
    static bool unzip(const std::filesystem::path& archive, const std::filesystem::path& destination,
        Error* error = nullptr, const Limits& limits = Limits());

    // Whether `name` is an entry name that stays inside its folder (the name rules above).
    static bool isSafeEntryName(const std::string& name);
};
