#pragma once

#include <filesystem>
#include <optional>

// Prefix of temporary names made without a base URL.
inline constexpr const char* kVNBundleIdentifier = "org.tessaro2.Tessaro2";

// A new unique file name; creates no file (callers append their own extensions and
// create the files with O_EXCL). Any thread.
//  - base is an existing folder: a name inside it;
//  - base names a file: a name next to it that starts with that file's name;
//  - no base: a name in this process's private temporary folder starting with the
//    bundle identifier and "-".
// The name is the whole prefix plus a random part (never truncated, and never moved
// elsewhere by $TMPDIR). Empty when no name can be made, e.g. the private temporary
// folder cannot be made safe.
std::filesystem::path VNTemporaryFileURL(const std::optional<std::filesystem::path>& base = std::nullopt);

// This process's private temporary folder: a 0700 folder of this user inside
// Sandbox::temporary()'s "private" folder (itself 0700), named after the process (its
// pid and the time it started, so that another process given the pid later is not taken
// for it). Both are checked not to be links or anyone else's. Empty (and logged) when
// they cannot be. Any thread.
std::filesystem::path VNPrivateTemporaryFolder();

// At launch: removes from the "private" folder what no running process holds, the
// folders of processes that ended (quit in the middle of an export, crashed, killed)
// and anything else left there, so that nothing of theirs outlives them past the next
// launch. The folders of processes that still run are kept; nothing is removed when
// this system cannot tell which processes run. Main thread.
void VNClearStaleTemporaryFiles();
