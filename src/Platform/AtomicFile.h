#pragma once

// Files the system rewrites (session JSON, caches, defaults) are never half written:
// the new contents go to a temporary file in the same folder, are synced, and the
// temporary file is renamed over the old one. Any failure before the rename removes
// the temporary file and leaves the old file whole.

#include "Error.h"

#include <filesystem>
#include <string>
#include <string_view>

// Replaces (or creates) `path` with `contents`. A new file gets mode 0644 less the
// umask; a replaced file keeps its mode. Fails with a POSIX error; the folder must exist.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, Error* error = nullptr);

// Makes the entries created, renamed or removed in `folder` durable; false with errno
// set when the folder cannot be opened or synced.
bool syncFolder(const std::filesystem::path& folder);

// Reads a whole regular file into `contents`; false with a POSIX error when it cannot.
bool readWholeFile(const std::filesystem::path& path, std::string& contents, Error* error = nullptr);

// Writes all of `contents` to `fd`, going on after interrupted or partial writes; false
// with errno set when a write fails.
bool writeAll(int fd, std::string_view contents);
