#include "Sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

// As with an XDG base directory, a relative $HOME is no place to go by: it would name
// another folder in every working folder, and the memory mapper refuses relative paths.
// The user's home from the password database stands in for it.
fs::path Sandbox::userHome()
{
    if (const char* home = env("HOME"); home && fs::path(home).is_absolute())
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && fs::path(found->pw_dir).is_absolute())
        return found->pw_dir;
    return fs::temp_directory_path();
}

namespace {

// $TESSARO2_HOME made absolute, so that a relative one names the same folder for every
// reader (the memory mapper refuses relative paths); empty when it is not set.
fs::path applicationHome()
{
    const char* home = env("TESSARO2_HOME");
    if (!home)
        return {};
    std::error_code ec;
    const fs::path absolute = fs::absolute(home, ec);
    return ec ? fs::path(home) : absolute;
}

fs::path ensure(const fs::path& folder, fs::perms perms = fs::perms::none)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (perms != fs::perms::none)
        fs::permissions(folder, perms, ec);
    return folder;
}

// An XDG base directory: the variable when it holds an absolute path, else the default
// under the home folder.
fs::path xdg(const char* variable, const char* fallback)
{
    if (const char* value = env(variable); value && fs::path(value).is_absolute())
        return fs::path(value);
    return Sandbox::userHome() / fallback;
}

// The value of `key` (XDG_DOCUMENTS_DIR ...) in a user-dirs.dirs file, read as the
// desktop's own libraries read it: a line KEY="$HOME/path" or KEY="/path", a backslash
// quoting the character after it; anything else is no value.
std::optional<fs::path> userDirsValue(const fs::path& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, key.size(), key) != 0)
            continue;
        at = line.find_first_not_of(" \t", at + key.size());
        if (at == std::string::npos || line[at] != '=')
            continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line[at] != '"')
            continue;
        ++at;
        bool relative = false;
        if (line.compare(at, 5, "$HOME") == 0) {
            relative = true;
            at += 5;
            if (at < line.size() && line[at] == '/')
                ++at;
            else if (at >= line.size() || line[at] != '"')
                continue;
        } else if (at >= line.size() || line[at] != '/') {
            continue;
        }
        std::string value;
        for (; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\' && at + 1 < line.size())
                ++at;
            value += line[at];
        }
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        // The last assignment wins, as when the file is read by a shell.
        found = relative ? (value.empty() ? Sandbox::userHome() : Sandbox::userHome() / value) : fs::path(value);
    }
    return found;
}

} // namespace

fs::path Sandbox::userDirectory(UserDirectory which)
{
    struct Names {
        const char* key;
        const char* folder;
    };
    const Names names = which == UserDirectory::Documents ? Names { "XDG_DOCUMENTS_DIR", "Documents" }
        : which == UserDirectory::Music                   ? Names { "XDG_MUSIC_DIR", "Music" }
                                                          : Names { "XDG_VIDEOS_DIR", "Videos" };
    if (const fs::path home = applicationHome(); !home.empty())
        return home / names.folder;
    if (auto configured = userDirsValue(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs", names.key))
        return *configured;
    return Sandbox::userHome() / names.folder;
}

fs::path Sandbox::documents()
{
    if (const fs::path home = applicationHome(); !home.empty())
        return ensure(home / "Documents");
    const fs::path folder = userDirectory(UserDirectory::Documents) / "Tessaro2";
    // Earlier versions kept the sessions in ~/Documents whatever the desktop's documents
    // folder was: they are still found there until the documents folder has its own.
    const fs::path earlier = Sandbox::userHome() / "Documents" / "Tessaro2";
    std::error_code ec;
    if (folder != earlier && !fs::exists(folder, ec) && fs::is_directory(earlier, ec))
        return earlier;
    return ensure(folder);
}

fs::path Sandbox::autosavedInformation()
{
    if (const fs::path home = applicationHome(); !home.empty())
        return ensure(home / "Library" / "Autosave Information");
    return ensure(xdg("XDG_DATA_HOME", ".local/share") / "Tessaro2" / "Autosave Information");
}

fs::path Sandbox::applicationSupport()
{
    if (const fs::path home = applicationHome(); !home.empty())
        return ensure(home / "Library" / "Application Support");
    return ensure(xdg("XDG_DATA_HOME", ".local/share") / "Tessaro2");
}

fs::path Sandbox::caches()
{
    if (const fs::path home = applicationHome(); !home.empty())
        return ensure(home / "Library" / "Caches");
    return ensure(xdg("XDG_CACHE_HOME", ".cache") / "Tessaro2");
}

fs::path Sandbox::preferences()
{
    if (const fs::path home = applicationHome(); !home.empty())
        return ensure(home / "Library" / "Preferences");
    return ensure(xdg("XDG_CONFIG_HOME", ".config") / "Tessaro2");
}

fs::path Sandbox::temporary()
{
    const fs::path home = applicationHome();
    const fs::path base
        = !home.empty() ? home / "tmp" : fs::temp_directory_path() / ("tessaro2-" + std::to_string(getuid()));
    return ensure(base, fs::perms::owner_all);
}

fs::path Sandbox::resourcesFolder()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
            if (fs::is_directory(dir / "resources", ec))
                return dir / "resources";
        }
    }
    if (const char* source = env("TESSARO2_SOURCE_DIR"))
        return fs::path(source) / "resources";
    return {};
}

fs::path Sandbox::resource(const std::string& relativePath)
{
    const fs::path folder = resourcesFolder();
    if (folder.empty())
        return {};
    fs::path candidate = folder / relativePath;
    std::error_code ec;
    return fs::exists(candidate, ec) ? candidate : fs::path();
}

bool Sandbox::excludeFromBackup(const fs::path& item, Error* error)
{
    struct stat info;
    if (::lstat(item.c_str(), &info) != 0 || ::setxattr(item.c_str(), kBackupAttribute, "false", 5, 0) != 0) {
        const int code = errno;
        return fail(error, Error::posix(code, item.string() + ": " + std::strerror(code)));
    }
    return true;
}
