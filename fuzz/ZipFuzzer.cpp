// Zip archives, as session packages and stem archives arrive from other programs:
// whatever the archive says, nothing is created outside the destination folder, no
// link is made, and a refused archive leaves nothing behind.

#include "FuzzSupport.h"
#include "VNZipArchive.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace fs = std::filesystem;
    const fs::path box = FuzzSupport::freshFolder("box");
    const fs::path archive = box / "archive.zip";
    const fs::path destination = box / "destination";
    fs::rename(FuzzSupport::writeInput("archive.zip", data, size), archive);
    VNZipArchive::Limits limits;
    limits.maxTotalBytes = 1 << 20;
    limits.maxEntries = 200;
    const bool unpacked = VNZipArchive::unzip(archive, destination, nullptr, limits);
    for (const auto& entry : fs::directory_iterator(box))
        if (entry.path() != archive && entry.path() != destination)
            FuzzSupport::broken("an archive put something outside the destination folder");
    if (!unpacked && fs::exists(fs::symlink_status(destination)))
        FuzzSupport::broken("a refused archive left its destination behind");
    if (unpacked) {
        uint64_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(destination)) {
            if (entry.is_symlink())
                FuzzSupport::broken("an archive made a link");
            if (entry.is_regular_file())
                total += entry.file_size();
        }
        if (total > limits.maxTotalBytes)
            FuzzSupport::broken("an archive unpacked past its cap");
    }
    return 0;
}
