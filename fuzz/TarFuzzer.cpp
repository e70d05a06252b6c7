// Tar archives, as loop archives and shared sessions bring them: whatever the
// archive says, nothing is created outside the destination folder and no link is
// created at all.

#include "FuzzSupport.h"
#include "TarManager.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace fs = std::filesystem;
    // The archive and the destination live alone in a folder of their own, so
    // anything else that appears there escaped.
    const fs::path box = FuzzSupport::freshFolder("box");
    const fs::path archive = box / "archive.tar";
    const fs::path destination = box / "destination";
    fs::rename(FuzzSupport::writeInput("archive.tar", data, size), archive);
    fs::create_directory(destination);
    TarManager::untar(archive.string(), destination.string());
    for (const auto& entry : fs::directory_iterator(box))
        if (entry.path() != archive && entry.path() != destination)
            FuzzSupport::broken("an archive put something outside the destination folder");
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.is_symlink())
            FuzzSupport::broken("an archive made a link");
    return 0;
}
