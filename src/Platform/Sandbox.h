#pragma once

#include "Error.h"

#include <filesystem>
#include <string>

// Where the application keeps its data. With TESSARO2_HOME set, every folder lies
// under it (tests always set it; a relative value is taken from the working folder the
// call is made in); otherwise the desktop's usual places: the XDG base directories
// ($XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME) and user directories. As the XDG
// rules say, a base directory given as a relative path is ignored for its default, and
// so is a relative $HOME (see userHome).
// Folders are created on first request.
class Sandbox {
public:
    static std::filesystem::path documents(); // titled sessions, stored loops
    static std::filesystem::path autosavedInformation(); // untitled sessions
    static std::filesystem::path applicationSupport(); // custom kits
    static std::filesystem::path caches(); // decoded kits, waveforms
    static std::filesystem::path temporary(); // private 0700 scratch folder
    static std::filesystem::path preferences(); // user defaults

    // The user's home folder: $HOME when it is an absolute path, else the one the password
    // database gives the user (else the system's temporary folder). Not created.
    static std::filesystem::path userHome();

    // The user's own folders, as the desktop names them.
    enum class UserDirectory { Documents, Music, Videos };
    // $TESSARO2_HOME/Documents (Music, Videos) when that is set; else the folder
    // $XDG_CONFIG_HOME/user-dirs.dirs gives (XDG_DOCUMENTS_DIR="$HOME/..." or an absolute
    // path); else the home folder's "Documents" ("Music", "Videos"), the XDG defaults.
    // Not created.
    static std::filesystem::path userDirectory(UserDirectory which);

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
