#pragma once

// The session package ("vtq"): a zip of every file of a session folder, named by its
// path relative to the folder ("/" between levels), in the order the folder is walked,
// without entries for folders; deflate at zlib's default level, each file read in
// blocks of 16384 bytes; the MS-DOS date and time of each file's modification in
// local time; internal attributes 0, external (mode + 0x8000) << 16; no extra fields,
// comments or encryption.
//
// A package is built from a copy of the session folder (so that the session may be
// saved while it is zipped), in a private work folder of its own that the caller
// removes when the flow ends. Links are not followed and not packaged: nothing outside
// the session folder can enter a package. Any thread but the session's: the caller
// flushes the session on the main thread first.
//
// A package sent by another program is opened into a new session folder in Documents,
// named after the package ("Demo.vtq" becomes "Demo.vtpr", or "Demo-2.vtpr" when that
// is taken); its "Session.json" gets a new "UUID" and a "Title" equal to the folder's
// name, so a package opened twice gives two sessions of their own. The package does not
// become the current session, and the package file itself is never touched. What the
// package holds comes from outside: it is unpacked by VNZipArchive (nothing outside the
// folder, no links, capped in size and entries) into a hidden work folder in Documents
// and checked there: "Session.json" must read as a JSON object, and every other JSON
// file at its root must read as JSON, within the readers' size and nesting limits. Only
// then is the folder renamed into place, so a refused package, or a run that ends half
// way, leaves no session folder behind (the work folders of runs that ended are removed
// at the next launch and by the next open).

#include "Error.h"

#include <filesystem>
#include <string>
#include <string_view>

class KRSessionManager;

class KRSessionPackage {
public:
    static constexpr const char* kExtension = "vtq";
    static constexpr const char* kMIMEType = "application/tessaroproject";

    // Copies each top-level entry of the session folder (files, and folders with their
    // contents) into `staging`, made anew. The first copy that fails fails the whole.
    static bool stage(
        const std::filesystem::path& sessionFolder, const std::filesystem::path& staging, Error* error = nullptr);

    // Zips the files below `folder` into a new file `package` (an existing one is
    // replaced); a failure leaves no package.
    static bool write(
        const std::filesystem::path& folder, const std::filesystem::path& package, Error* error = nullptr);

    // stage() and write() in a new private work folder: `package` is
    // <work>/<title>.vtq. The title is made safe as a file name first.
    static bool build(const std::filesystem::path& sessionFolder, std::string_view title,
        std::filesystem::path& package, std::filesystem::path& workFolder, Error* error = nullptr);

    // Opens `package` as a new session folder, returned in `folder`; false with `error`
    // filled (NSCocoaErrorDomain -2, saying why) and nothing left in Documents. Any
    // thread; a second open waits for the first.
    static bool open(const std::filesystem::path& package, KRSessionManager& manager, std::filesystem::path* folder,
        Error* error = nullptr);
    // Removes the work folders of opens that never finished (a killed process leaves
    // one, unpacked gigabytes and all). Any thread; waits for an open under way.
    static void removeAbandonedWorkFolders();

    // A title as one file name of 200 bytes at most, cut at a character's start: "/" and
    // control characters become `replacement`; with `trim`, leading dots and spaces and
    // trailing spaces go. `fallback` when nothing is left.
    static std::string safeFileName(
        std::string_view title, std::string_view fallback, char replacement = '-', bool trim = true);
};
