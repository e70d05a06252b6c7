#pragma once

#include <filesystem>
#include <optional>

// Prefix of temporary names made without a base URL.
inline constexpr const char* kVNBundleIdentifier = "org.tessaro2.Tessaro2";

// A new unique file name; creates no file (callers append their own extensions and
// create the files with O_EXCL). Any thread.
//  - base is an existing folder: a name inside it;
//  - base names a file: a name next to it that starts with that file's name;
//  - no base: a name in the private (0700) temporary folder starting with the bundle
//    identifier and "-".
// The name is the whole prefix plus a random part (never truncated, and never moved
// elsewhere by $TMPDIR). Empty when no name can be made, e.g. the private temporary
// folder cannot be made safe.
std::filesystem::path VNTemporaryFileURL(const std::optional<std::filesystem::path>& base = std::nullopt);

// The private temporary folder: a 0700 folder of this user inside Sandbox::temporary(),
// checked not to be a link or anyone else's. Empty (and logged) when it cannot be.
std::filesystem::path VNPrivateTemporaryFolder();
