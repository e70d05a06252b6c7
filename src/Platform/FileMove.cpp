#include "FileMove.h"

#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace {

bool posixFailure(Error* error, int code, const char* what, const fs::path& path)
{
    return fail(error, Error::posix(code, std::string(what) + " " + path.string() + ": " + std::strerror(code)));
}

} // namespace

bool moveItem(const fs::path& from, const fs::path& to, Error* error)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec)))
        return posixFailure(error, ENOENT, "Cannot move", from);
    if (fs::exists(fs::symlink_status(to, ec)))
        return posixFailure(error, EEXIST, "Cannot move onto", to);
    // renameat2(RENAME_NOREPLACE) would close the window between the check and the rename,
    // but not every file system has it; the window only matters for racing writers.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return posixFailure(error, errno, "Cannot move", from);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return posixFailure(error, ec.value(), "Cannot copy", from);
    }
    syncFolder(to.parent_path());
    fs::remove_all(from, ec);
    if (ec)
        return posixFailure(error, ec.value(), "Cannot remove the moved original", from);
    return true;
}
