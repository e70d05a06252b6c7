#include "Sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

fs::path userHome()
{
    if (const char* home = env("HOME"))
        return home;
    return fs::temp_directory_path();
}

fs::path ensure(const fs::path& folder, fs::perms perms = fs::perms::none)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (perms != fs::perms::none)
        fs::permissions(folder, perms, ec);
    return folder;
}

fs::path xdg(const char* variable, const char* fallback)
{
    if (const char* value = env(variable))
        return fs::path(value);
    return userHome() / fallback;
}

} // namespace

fs::path Sandbox::documents()
{
    if (const char* home = env("TESSARO2_HOME"))
        return ensure(fs::path(home) / "Documents");
    return ensure(userHome() / "Documents" / "Tessaro2");
}

fs::path Sandbox::autosavedInformation()
{
    if (const char* home = env("TESSARO2_HOME"))
        return ensure(fs::path(home) / "Library" / "Autosave Information");
    return ensure(xdg("XDG_DATA_HOME", ".local/share") / "Tessaro2" / "Autosave Information");
}

fs::path Sandbox::applicationSupport()
{
    if (const char* home = env("TESSARO2_HOME"))
        return ensure(fs::path(home) / "Library" / "Application Support");
    return ensure(xdg("XDG_DATA_HOME", ".local/share") / "Tessaro2");
}

fs::path Sandbox::caches()
{
    if (const char* home = env("TESSARO2_HOME"))
        return ensure(fs::path(home) / "Library" / "Caches");
    return ensure(xdg("XDG_CACHE_HOME", ".cache") / "Tessaro2");
}

fs::path Sandbox::preferences()
{
    if (const char* home = env("TESSARO2_HOME"))
        return ensure(fs::path(home) / "Library" / "Preferences");
    return ensure(xdg("XDG_CONFIG_HOME", ".config") / "Tessaro2");
}

fs::path Sandbox::temporary()
{
    const fs::path base = env("TESSARO2_HOME") ? fs::path(env("TESSARO2_HOME")) / "tmp"
                                               : fs::temp_directory_path() / ("tessaro2-" + std::to_string(getuid()));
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
