// The kit registry's folder scan (`KRSoundKitStorage`) over custom kits. The input is
// up to four "SoundKit.json" texts separated by lines "#next", written to
// custom/k0, custom/k1, custom/k1/k2 and custom/k1/k2/k3 (so that a descriptor that
// says "Package" has kits inside). Beside them, a shipped folder with a kit "shipped"
// and a folder "keep" that belongs to neither.
//
// Whatever the descriptors say: every entry's "Path" is a kit folder of the scanned
// ones, each identifier found is found again by lookup, and deleting every kit found
// removes nothing outside the custom-kit folder.

#include "AtomicFile.h"
#include "FuzzSupport.h"
#include "KRSoundKitStorage.h"
#include "Value.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool isWithin(const fs::path& path, const fs::path& folder)
{
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)unused;
    return end == folder.end() && path != folder;
}

void collect(
    const Value::Array& entries, const fs::path& shipped, const fs::path& custom, std::vector<std::string>& identifiers)
{
    for (const Value& entry : entries) {
        const Value* path = entry.isDictionary() ? &entry["Path"] : nullptr;
        if (!path || !path->isString())
            FuzzSupport::broken("an entry has no path");
        const fs::path folder = path->stringValue();
        if (!(isWithin(folder, shipped) || isWithin(folder, custom)) || !fs::is_regular_file(folder / "SoundKit.json"))
            FuzzSupport::broken("an entry's path is not a scanned kit folder");
        // A package is looked up by its package identifier, a kit by its kit one.
        const bool package = entry["ContentType"].stringValue() == "Package";
        if (const std::string* identifier = entry[package ? "PackageIdentifier" : "SoundKitIdentifier"].asString())
            identifiers.push_back(*identifier);
        if (package)
            collect(entry["SoundKits"].array(), shipped, custom, identifiers);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path box = FuzzSupport::freshFolder("kitstorage");
    const fs::path shipped = box / "shipped";
    const fs::path custom = box / "custom";
    fs::create_directories(shipped / "s");
    writeFileAtomically(shipped / "s" / "SoundKit.json", R"({"SoundKitIdentifier":"shipped","Title":"Shipped"})");
    fs::create_directories(box / "keep");
    writeFileAtomically(box / "keep" / "SoundKit.json", R"({"SoundKitIdentifier":"keep"})");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path places[] = { custom / "k0", custom / "k1", custom / "k1" / "k2", custom / "k1" / "k2" / "k3" };
    constexpr std::string_view separator = "\n#next\n";
    for (const fs::path& place : places) {
        const size_t split = input.find(separator);
        fs::create_directories(place);
        writeFileAtomically(place / "SoundKit.json", input.substr(0, split));
        if (split == std::string_view::npos)
            break;
        input.remove_prefix(split + separator.size());
    }

    KRSoundKitStorage storage("fuzz", shipped, custom);
    std::vector<std::string> identifiers;
    collect(storage.allPackages(), shipped, custom, identifiers);
    for (const std::string& identifier : identifiers) {
        if (!storage.infoForItem(identifier))
            FuzzSupport::broken("an identifier of the list is not found");
        storage.allItemsInPackage(identifier);
    }
    for (const std::string& identifier : identifiers)
        storage.deleteSoundKit(identifier);
    if (!fs::is_regular_file(shipped / "s" / "SoundKit.json") || !fs::is_regular_file(box / "keep" / "SoundKit.json")
        || !fs::is_directory(custom))
        FuzzSupport::broken("a deletion reached outside the custom kits");
    return 0;
}
