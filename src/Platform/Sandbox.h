#pragma once

#include "Error.h"

#include <filesystem>
#include <string>

// Where the application keeps its data. With TESSARO2_HOME set, every folder lies
// under it (tests always set it); otherwise the desktop's usual places are used.
// Folders are created on first request.
class Sandbox {
public:
    static std::filesystem::path documents(); // titled sessions, stored loops
    static std::filesystem::path autosavedInformation(); // untitled sessions
    static std::filesystem::path applicationSupport(); // custom kits
    static std::filesystem::path caches(); // decoded kits, waveforms
    static std::filesystem::path temporary(); // private 0700 scratch folder
    static std::filesystem::path preferences(); // user defaults

    // A file shipped in resources/: next to the executable when installed, else the
    // source tree's. Empty when it does not exist.
    static std::filesystem::path resource(const std::string& relativePath);
    static std::filesystem::path resourcesFolder();

    // Marks a file or folder the system made for its own data as not worth backing up:
    // the freedesktop extended attribute user.xdg.robots.backup = "false". Fails with a
    // POSIX error when the item is missing or its file system keeps no such attributes.
    static bool excludeFromBackup(const std::filesystem::path& item, Error* error = nullptr);
    static constexpr const char* kBackupAttribute = "user.xdg.robots.backup";
};
