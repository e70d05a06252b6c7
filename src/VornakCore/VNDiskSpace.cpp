/*
 * Works out how many bytes a path's file system can still take, and from that the largest size an
 * archive may expand to there. The answer comes from a query installed by VNSetFreeBytesQuery when
 * there is one, otherwise from statvfs on the nearest existing folder. The query is shared state
 * behind one mutex.
 */
#include "VNDiskSpace.h"

#include <algorithm>
#include <mutex>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

std::mutex g_queryMutex;
VNFreeBytesQuery g_query;

} // namespace

void VNSetFreeBytesQuery(VNFreeBytesQuery query)
{
    const std::lock_guard lock(g_queryMutex);
    g_query = std::move(query);
}

std::optional<uint64_t> VNFreeBytes(fs::path path)
{
    {
        const std::lock_guard lock(g_queryMutex);
        // The query runs with the mutex held, so a concurrent VNSetFreeBytesQuery waits until it
        // has answered.
        if (g_query)
            return g_query(path);
    }
    std::error_code ec;
    // Climbs to the nearest existing folder; the root is its own parent, which ends the climb.
    while (!path.empty() && !fs::is_directory(path, ec) && path != path.parent_path())
        path = path.parent_path();
    struct statvfs info;
    if (path.empty() || ::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

uint64_t VNExpansionLimit(const fs::path& destination, uint64_t absolute)
{
    const std::optional<uint64_t> free = VNFreeBytes(destination);
    if (!free)
        return absolute;
    // Example: 1 GiB free has a tenth of about 102 MiB, so the 256 MiB floor wins and the limit is
    // at most 768 MiB; 200 MiB free is below the headroom and gives 0.
    const uint64_t headroom = std::max<uint64_t>(uint64_t(256) << 20, *free / 10);
    return std::min(absolute, *free > headroom ? *free - headroom : 0);
}
