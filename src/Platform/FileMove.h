#pragma once

#include "Error.h"

#include <filesystem>

// Moves a file or folder to a new path, also across file systems (where a rename fails
// with EXDEV, the item is copied, symbolic links as links, and the original removed).
// An existing destination is never replaced: that fails with EEXIST. A copy that fails
// part way is removed again, and the original stays. Any thread.
bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to, Error* error = nullptr);
