#include "VNTemporaryFileURL.h"

#include "Log.h"
#include "Sandbox.h"
#include "VNUUID.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Random text of 12 characters from [0-9A-Za-z]: about 71 bits.
std::string randomPart()
{
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[12];
    VNRandomBytes(bytes, sizeof bytes);
    std::string text;
    for (unsigned char byte : bytes)
        text += kAlphabet[byte % 62];
    return text;
}

bool isPrivateFolder(const fs::path& folder)
{
    struct stat info;
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid()
        && (info.st_mode & 077) == 0;
}

} // namespace

fs::path VNPrivateTemporaryFolder()
{
    const fs::path folder = Sandbox::temporary() / "private";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine("Can't create the private temporary folder %s. errno %d", folder.c_str(), errno);
        return {};
    }
    if (!isPrivateFolder(folder)) {
        logLine("The temporary folder %s is not private to this user; not using it", folder.c_str());
        return {};
    }
    return folder;
}

fs::path VNTemporaryFileURL(const std::optional<fs::path>& base)
{
    fs::path place;
    std::string prefix;
    if (base) {
        std::error_code ec;
        if (fs::is_directory(*base, ec)) {
            place = *base;
        } else {
            place = base->parent_path();
            prefix = base->filename().string();
        }
    } else {
        place = VNPrivateTemporaryFolder();
        if (place.empty())
            return {};
        prefix = std::string(kVNBundleIdentifier) + "-";
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = place / (prefix + randomPart());
        struct stat info;
        if (lstat(candidate.c_str(), &info) != 0 && errno == ENOENT)
            return candidate;
    }
    return {};
}
