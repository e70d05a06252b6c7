/*
 * Catalogues the sound kits and packages of one module, read from the SoundKit.json in each
 * subfolder of a preinstalled folder and of a custom folder. Each entry is the parsed dictionary
 * plus Path and, for shipped items, Preinstalled; a package entry holds its own kits under
 * SoundKits. The list m_packages is guarded by m_lock, and readers return copies so no reference
 * outlives the lock. Adding and deleting kits change the disk first, then the list, then post
 * kDidChangeNotification after the lock is released.
 */
#include "KRSoundKitStorage.h"

#include "AtomicFile.h"
#include "DateCalendar.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Sandbox.h"
#include "VNUUID.h"

#include <map>

namespace fs = std::filesystem;

namespace {

bool sameString(const Value& value, const std::string& text)
{
    const std::string* own = value.asString();
    return own && *own == text;
}

bool isPackage(const Value& entry) { return sameString(entry["ContentType"], "Package"); }

// Replaces the first entry whose `key` equals the new entry's, or appends.
void replaceOrAppend(Value::Array& storage, Value entry, const char* key)
{
    // An entry without a string under key is always appended, and only the first match is
    // replaced. Because the custom folder is scanned after the preinstalled one, a custom kit with
    // a shipped kit's identifier replaces the shipped entry.
    if (const std::string* identifier = entry[key].asString())
        for (Value& existing : storage)
            if (sameString(existing[key], *identifier)) {
                existing = std::move(entry);
                return;
            }
    storage.push_back(std::move(entry));
}

bool removeEntry(Value::Array& storage, const std::string& identifier)
{
    // Recurses into packages and removes only a kit entry, never a package. Returning right after
    // erase ensures the invalidated iterator is not used again.
    for (auto it = storage.begin(); it != storage.end(); ++it) {
        if (isPackage(*it)) {
            if (Value::Array* kits = it->asDictionary() ? (*it->asDictionary())["SoundKits"].asArray() : nullptr)
                if (removeEntry(*kits, identifier))
                    return true;
        } else if (sameString((*it)["SoundKitIdentifier"], identifier)) {
            storage.erase(it);
            return true;
        }
    }
    return false;
}

// Both paths go through weakly_canonical, resolving links, "." and ".." in their existing part, so
// a path that leaves the folder that way is not inside. The folder itself is not inside.
// Components are compared, not characters: /x/SoundKits holds /x/SoundKits/K but not
// /x/SoundKitsOld/K.
bool isInside(const fs::path& item, const fs::path& folder)
{
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const fs::path resolved = fs::weakly_canonical(item, ec);
    if (ec || resolved == base)
        return false;
    auto [end, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    (void)unused;
    return end == base.end();
}

} // namespace

// One storage per module name for the whole process, made on first request under a static mutex
// and never released; later calls return the same object.
std::shared_ptr<KRSoundKitStorage> KRSoundKitStorage::storageForModule(const std::string& module)
{
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<KRSoundKitStorage>> registries;
    std::lock_guard guard(lock);
    auto& storage = registries[module];
    if (!storage)
        storage = std::make_shared<KRSoundKitStorage>(module);
    return storage;
}

KRSoundKitStorage::KRSoundKitStorage(std::string module)
    // Sandbox::applicationSupport() is already the folder named by the bundle name.
    : KRSoundKitStorage(
        module, Sandbox::resourcesFolder() / module / "SoundKits", Sandbox::applicationSupport() / "SoundKits")
{
}

KRSoundKitStorage::KRSoundKitStorage(std::string module, fs::path preinstalledFolder, fs::path customFolder)
    : m_module(std::move(module))
    , m_preinstalledFolder(std::move(preinstalledFolder))
    , m_customFolder(std::move(customFolder))
{
    const fs::path custom = customKitsFolder();
    std::error_code ec;
    // The folder is created only when nothing, not even a dangling link, sits at its path (hence
    // symlink_status), and only a newly made folder is excluded from backup.
    if (!fs::exists(fs::symlink_status(custom, ec))) {
        fs::create_directories(custom, ec);
        if (fs::is_directory(custom, ec)) {
            Error error;
            if (!Sandbox::excludeFromBackup(custom, &error))
                logLine("Error excluding %s from backup %s", custom.filename().c_str(), error.description.c_str());
        }
    }
    scanFolderForKitsAndPackages(preinstalledKitsFolder(), m_packages, true);
    scanFolderForKitsAndPackages(custom, m_packages);
}

fs::path KRSoundKitStorage::customKitsFolder() const { return m_customFolder; }

fs::path KRSoundKitStorage::preinstalledKitsFolder() const { return m_preinstalledFolder; }

void KRSoundKitStorage::scanFolderForKitsAndPackages(const fs::path& folder, Value::Array& storage, bool preinstalled)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unreadable folder yields nothing, and a failed step stops the walk with the entries found
    // so far.
    if (ec) {
        logLine("Error while scannin %s for kits and packages. %s", folder.c_str(), ec.message().c_str());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path path = it->path();
        if (!fs::is_directory(path, ec))
            continue;
        std::string text;
        // A subfolder without a readable SoundKit.json is skipped. JSON that is not a dictionary
        // still yields an entry holding only Path, which is appended because it has no identifier.
        if (!readWholeFile(path / "SoundKit.json", text))
            continue;
        auto parsed = Value::fromJSON(text);
        Value entry = parsed && parsed->isDictionary() ? std::move(*parsed) : Value(Value::Dictionary {});
        entry.set("Path", path.string());
        if (preinstalled)
            entry.set("Preinstalled", true);
        // A package is scanned recursively into its own array, carrying the preinstalled flag down
        // to its kits.
        if (isPackage(entry)) {
            Value::Array kits;
            scanFolderForKitsAndPackages(path, kits, preinstalled);
            entry.set("SoundKits", std::move(kits));
            replaceOrAppend(storage, std::move(entry), "PackageIdentifier");
        } else {
            replaceOrAppend(storage, std::move(entry), "SoundKitIdentifier");
        }
    }
}

Value::Array KRSoundKitStorage::allPackages() const
{
    std::lock_guard guard(m_lock);
    return m_packages;
}

Value::Array KRSoundKitStorage::allItemsInPackage(const std::optional<std::string>& packageIdentifier) const
{
    std::lock_guard guard(m_lock);
    // With no identifier the whole top level is returned. Only top-level packages are searched,
    // and an unknown one gives an empty list.
    if (!packageIdentifier)
        return m_packages;
    for (const Value& entry : m_packages)
        if (isPackage(entry) && sameString(entry["PackageIdentifier"], *packageIdentifier))
            return entry["SoundKits"].array();
    return {};
}

// Depth-first: a package matches by PackageIdentifier before its kits are searched. The result
// points into storage, so it is valid only while m_lock is held, as infoForItem does while copying
// it.
const Value* KRSoundKitStorage::infoOfItem(const std::string& identifier, const Value::Array& storage)
{
    for (const Value& entry : storage) {
        if (isPackage(entry)) {
            if (sameString(entry["PackageIdentifier"], identifier))
                return &entry;
            if (const Value* found = infoOfItem(identifier, entry["SoundKits"].array()))
                return found;
        } else if (sameString(entry["SoundKitIdentifier"], identifier)) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<Value> KRSoundKitStorage::infoForItem(const std::string& identifier) const
{
    std::lock_guard guard(m_lock);
    if (const Value* entry = infoOfItem(identifier, m_packages))
        return *entry;
    return std::nullopt;
}

std::optional<fs::path> KRSoundKitStorage::pathOfItem(const std::string& identifier) const
{
    // Locks only inside infoForItem, whose copy stays valid after the lock is released.
    const auto info = infoForItem(identifier);
    if (!info || !(*info)["Path"].isString())
        return std::nullopt;
    return fs::path((*info)["Path"].stringValue());
}

std::optional<Value> KRSoundKitStorage::infoForPackage(const fs::path& folder) const
{
    std::lock_guard guard(m_lock);
    // Compares Path strings exactly and at the top level only, so a folder spelled differently
    // from the scan, for example with a trailing slash, finds nothing.
    for (const Value& entry : m_packages)
        if (sameString(entry["Path"], folder.string()))
            return entry;
    return std::nullopt;
}

bool KRSoundKitStorage::deleteSoundKit(const std::string& identifier)
{
    const auto info = infoForItem(identifier);
    if (!info || isPackage(*info))
        return false;
    const fs::path folder = (*info)["Path"].stringValue();
    // Preinstalled kits and any folder outside the custom folder and the documents' vnloop folder
    // are refused, so the recursive removal below stays within those folders.
    if ((*info)["Preinstalled"].boolValue()
        || !(isInside(folder, customKitsFolder()) || isInside(folder, Sandbox::documents() / "vnloop"))) {
        logLine("Can't delete sound kit %s: %s is not a custom kit", identifier.c_str(), folder.c_str());
        return false;
    }
    std::error_code ec;
    // The entry leaves the list even when removal fails partway; the result is then false.
    fs::remove_all(folder, ec);
    if (ec)
        logLine("Can't delete sound kit %s. %s", folder.c_str(), ec.message().c_str());
    {
        std::lock_guard guard(m_lock);
        removeEntry(m_packages, identifier);
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, this);
    return !ec;
}

std::optional<Value> KRSoundKitStorage::addKitWithTitle(const std::string& title)
{
    return addKitWithTitle(title, std::nullopt);
}

std::optional<Value> KRSoundKitStorage::addKitWithTitle(
    const std::string& title, const std::optional<std::string>& package)
{
    // New kits go to the top level of the custom folder; packages are shipped, not made.
    if (title.empty() || package)
        return std::nullopt;
    // A fresh UUID names both the folder and the kit. create_directories also returns false when
    // the folder already exists, so an existing folder is never reused.
    const std::string identifier = uuidString();
    const fs::path folder = customKitsFolder() / identifier;
    std::error_code ec;
    if (!fs::create_directories(folder, ec)) {
        logLine("Can't create sound kit folder %s. %s", folder.c_str(), ec.message().c_str());
        return std::nullopt;
    }
    // An empty kit: no loops and no notes yet, so it is listed but not playable.
    Value descriptor;
    descriptor.set("SoundKitIdentifier", Value(identifier));
    descriptor.set("Title", Value(title));
    descriptor.set("Author", Value(std::string()));
    descriptor.set("CreationDate", Value(DateCalendar::ISODateTimeString(DateCalendar::now())));
    descriptor.set("Loops", Value(Value::Array {}));
    Error error;
    // On a failed write the new folder is removed again.
    if (!descriptor.writeJSONFile(folder / "SoundKit.json", &error)) {
        logLine("Can't write sound kit %s. %s", folder.c_str(), error.description.c_str());
        fs::remove_all(folder, ec);
        return std::nullopt;
    }
    // The descriptor plus Path and Preinstalled is appended at the top level directly, without
    // replaceOrAppend, since the identifier is new.
    Value entry = descriptor;
    entry.set("Path", Value(folder.string()));
    entry.set("Preinstalled", Value(false));
    {
        std::lock_guard guard(m_lock);
        m_packages.push_back(entry);
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, this);
    return entry;
}

bool KRSoundKitStorage::setInfoForKit(const Value&, const std::string&) { return false; }

bool KRSoundKitStorage::setInfoForPackage(const Value&, const std::string&) { return false; }

bool KRSoundKitStorage::convertToCAF(const fs::path&, const fs::path&) { return false; }

bool KRSoundKitStorage::importSoundKitFromURL(const fs::path&) { return false; }

bool KRSoundKitStorage::exportSoundKit(const std::string&, const fs::path&) { return false; }
