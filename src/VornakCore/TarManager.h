#pragma once

#include "Error.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Reads and writes tar archives of folders and regular files, with buffered stdio.
//
// Reading takes the name, size and type of each 512-byte header ('0', '7' or an old
// zero type: regular file; '5' folder; 'L' a GNU long name for the next entry; ustar's
// name prefix; the path, linkpath and size of a pax extended header 'x' for the next
// entry); every other type, links and pax global headers included, is skipped with its
// data. Nothing is ever created outside the
// destination folder: an absolute name, a ".." component or a link whose target leaves
// the folder refuses the archive (NSPOSIXErrorDomain 22). A damaged archive (bad header
// checksum, bad size field, data past the end) fails with NSCocoaErrorDomain 259; files
// unpacked before a failure stay. Reading's errors name the archive by its file name and
// an entry by its name inside it, never a path of the folder unpacked into (often a
// private one of the application's).
//
// Writing produces ustar archives that GNU tar lists and extracts: all folder entries
// first, then all regular files; symbolic links and other special files are left out.
// The archive is written beside its final name and renamed over it only when complete.
//
// All operations may run on any thread except the render thread; they share no state.
class TarManager {
public:
    // What one unpacking takes from an archive that comes from outside.
    struct Options {
        // Files and folders made, and the bytes of the files: past either the unpacking
        // fails (NSPOSIXErrorDomain 27, EFBIG), before the entry is written. The bytes
        // are also held to what the disk can spare (VNExpansionLimit; 28, ENOSPC).
        uint64_t maxTotalBytes = UINT64_MAX;
        uint64_t maxEntries = UINT64_MAX;
        // Only the entries whose name (as the archive gives it, without a trailing "/")
        // this answers true for are made; the others are read past. All when empty.
        std::function<bool(const std::string& name)> wanted;
        // After each entry: the archive's bytes read so far and its size.
        std::function<void(uint64_t read, uint64_t total)> progress;
    };

    // Unpacks the archive into destination (which must exist). Code 13 of
    // NSPOSIXErrorDomain when the archive cannot be opened, code 17 when a file inside
    // it cannot be created (the description names the cause), the file manager's error
    // when a folder cannot be created.
    static bool untar(const std::string& archivePath, const std::string& destinationPath, Error* error = nullptr);
    static bool untar(
        const std::string& archivePath, const std::string& destinationPath, Error* error, const Options& options);

    // Packs a folder (with the folder's own name as the first entry unless skipRoot) or
    // a single file into archivePath. Code 13 of NSPOSIXErrorDomain when the archive
    // cannot be created; a path longer than a ustar name holds (99 bytes) or a failed
    // write also fails, and leaves any earlier archive at that path untouched.
    static bool tar(
        const std::string& sourcePath, const std::string& archivePath, Error* error = nullptr, bool skipRoot = false);

    // Depth first, in the file system's order: folders into folders (each before its
    // contents), regular files into files; symbolic links and special files are left out.
    static bool scanFolder(
        const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders);

    // Copies length bytes of entry data from the archive (in whole 512-byte blocks) to
    // output. False when the archive ends early or a write fails.
    static bool writeSegmentsFrom(FILE* archive, FILE* output, uint64_t length);

    // Copies exactly length bytes of input (the size its header announced) to the end of
    // the archive and pads them with zero bytes to a block boundary. False when the input
    // ends early (the file shrank since) or a write fails.
    static bool readSegmentsFrom(FILE* input, FILE* archive, uint64_t length);
};
