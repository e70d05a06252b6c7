/*
 * Hands out unique temporary paths and keeps a private folder for each process under the sandbox's
 * temporary folder. The shared "private" folder and each process's folder inside it are made 0700,
 * then checked with lstat to be real folders of this user with no group or other permissions. A
 * process's folder is named "<pid>-<start ticks>" from /proc. VNClearStaleTemporaryFiles uses
 * those names to tell a live owner from a later process given the same pid, and removes everything
 * else. VNTemporaryFileURL only picks a name that does not exist yet.
 */
#include "VNTemporaryFileURL.h"

#include "Log.h"
#include "Sandbox.h"
#include "VNUUID.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    // lstat rather than stat, so a link to a folder fails S_ISDIR. The mode must have no group or
    // other bits (077): 0700 passes, 0750 does not.
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid()
        && (info.st_mode & 077) == 0;
}

// Makes `folder` (0700) unless it exists, and answers whether it is this user's alone.
bool madePrivate(const fs::path& folder)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine("Can't create the private temporary folder %s. errno %d", folder.c_str(), errno);
        return false;
    }
    if (!isPrivateFolder(folder)) {
        logLine("The temporary folder %s is not private to this user; not using it", folder.c_str());
        return false;
    }
    return true;
}

fs::path sharedPrivateFolder() { return Sandbox::temporary() / "private"; }

// When process `pid` started (clock ticks after boot: field 22 of its stat file); none
// when no such process runs or /proc cannot tell.
std::optional<unsigned long long> startTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name in parentheses may hold anything, spaces and parentheses too.
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) {
            unsigned long long ticks = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
            if (error == std::errc() && end == field.data() + field.size())
                return ticks;
        }
    return std::nullopt;
}

std::string folderNameOf(pid_t pid, unsigned long long started)
{
    return std::to_string(pid) + "-" + std::to_string(started);
}

// This process's folder name; none when /proc cannot tell when it started. A fork has a
// name of its own.
std::optional<std::string> ownFolderName()
{
    static std::mutex lock;
    static pid_t namedFor = 0;
    static std::string name;
    const pid_t pid = getpid();
    std::lock_guard guard(lock);
    // The cache is keyed by pid, so a forked child, whose getpid differs, works out its own name.
    // A failed lookup is not cached and is tried again on the next call.
    if (namedFor != pid) {
        const std::optional<unsigned long long> started = startTime(pid);
        if (!started)
            return std::nullopt;
        name = folderNameOf(pid, *started);
        namedFor = pid;
    }
    return name;
}

// Whether the folder named `name` belongs to a process that runs now.
bool isHeldByARunningProcess(const std::string& name)
{
    const size_t dash = name.find('-');
    if (dash == std::string::npos)
        return false;
    long long pid = 0;
    unsigned long long started = 0;
    const char* const end = name.data() + name.size();
    const auto parsedPid = std::from_chars(name.data(), name.data() + dash, pid);
    const auto parsedStart = std::from_chars(name.data() + dash + 1, end, started);
    // Only names of the form "<number>-<number>" with a positive pid no larger than INT32_MAX are
    // parsed; anything else, such as "tmp" or "12-x", counts as held by no process and is removed.
    if (parsedPid.ec != std::errc() || parsedPid.ptr != name.data() + dash || parsedStart.ec != std::errc()
        || parsedStart.ptr != end || pid <= 0 || pid > INT32_MAX)
        return false;
    // The start time must match as well as the pid: the folder "1234-500" is stale once pid 1234
    // belongs to a process that started at tick 900.
    return startTime(pid_t(pid)) == started;
}

} // namespace

fs::path VNPrivateTemporaryFolder()
{
    const fs::path shared = sharedPrivateFolder();
    if (!madePrivate(shared))
        return {};
    const std::optional<std::string> name = ownFolderName();
    if (!name) {
        logLine("Can't tell this process's start time; no private temporary folder");
        return {};
    }
    const fs::path folder = shared / *name;
    return madePrivate(folder) ? folder : fs::path();
}

void VNClearStaleTemporaryFiles()
{
    const fs::path shared = sharedPrivateFolder();
    // Without being able to tell whose folders are whose, nothing is removed.
    if (!isPrivateFolder(shared) || !ownFolderName())
        return;
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator entry(shared, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        std::error_code kind;
        // An entry is kept only when it is a real folder, not a link, whose name matches a running
        // process. Files, links and folders of ended processes are all collected. This process's
        // own folder passes, since ownFolderName succeeded above.
        if (!(entry->is_directory(kind) && !entry->is_symlink(kind) && isHeldByARunningProcess(name)))
            stale.push_back(entry->path());
    }
    for (const fs::path& item : stale) {
        // Links are removed, never followed.
        std::error_code removed;
        const auto count = fs::remove_all(item, removed);
        if (removed)
            logLine("Can't remove %s from the temporary folder: %s", item.c_str(), removed.message().c_str());
        else if (count > 0)
            logLine("Removed %s, left in the temporary folder by a process that ended", item.filename().c_str());
    }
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
            // For the base "/songs/take.wav", candidates sit in "/songs" and read "take.wav"
            // followed by 12 random characters.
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
        // Only ENOENT counts as free; any other lstat failure, such as no permission, just uses up
        // an attempt, and after 100 attempts the result is empty.
        if (lstat(candidate.c_str(), &info) != 0 && errno == ENOENT)
            return candidate;
    }
    return {};
}
