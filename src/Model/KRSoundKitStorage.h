#pragma once

// The registry of the sound kits and kit packages of one content module: the kits
// shipped in resources/<module>/SoundKits and the user's custom kits in the
// application-support folder's "SoundKits", scanned once when the registry is made.
//
// A kit is a folder holding "SoundKit.json" (UTF-8 JSON: "SoundKitIdentifier",
// "Title", "Author", "CreationDate", "Loops" [{"FileName", "Title", "Slices"
// [{"SliceIdentifier", "Offset", "Length", "Title"}]}], "Notes" [{"IntroSlice",
// "SustainSlice", "ReleaseSlice", "StrartNote", "EndNote", "BaseNote", "Gain",
// "PlayMode"}]) and the audio files it names. A folder whose descriptor has
// "ContentType" "Package" is a package: its sub-folders are its kits.
//
// An entry is the descriptor with every key kept, plus "Path" (the folder), plus
// "Preinstalled": true for shipped ones; a package entry also has "SoundKits", the
// entries inside it. A custom kit with the identifier of a shipped one takes its
// place in the list.
//
// Threads: any. Registries are made once per module under a lock and live for the
// process; lookups answer copies, so a deletion on the main thread never pulls an
// entry from under a reader on the session-opening queue.

#include "Error.h"
#include "Value.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRSoundKitStorage {
public:
    // Posted (object: the registry) when a kit is added or deleted.
    static constexpr const char* kDidChangeNotification = "SoundKitStorage.didChange";
    // The module whose registry holds the instruments' kits: the application's own (the
    // second module of the design is not shipped).
    static constexpr const char* kInstrumentModule = "Tessaro2";

    // The module's registry, made on first request.
    static std::shared_ptr<KRSoundKitStorage> storageForModule(const std::string& module);

    // initWithModule: makes the custom-kit folder when missing, then scans the shipped
    // folder and the custom one, in that order.
    explicit KRSoundKitStorage(std::string module);
    // The same over other folders (tests; a build's own kit folders).
    KRSoundKitStorage(std::string module, std::filesystem::path preinstalledFolder, std::filesystem::path customFolder);

    const std::string& module() const { return m_module; }
    std::filesystem::path customKitsFolder() const;
    std::filesystem::path preinstalledKitsFolder() const;

    // Adds the kits and packages found in `folder` to `storage`. `preinstalled` marks them.
    static void scanFolderForKitsAndPackages(
        const std::filesystem::path& folder, Value::Array& storage, bool preinstalled = false);

    Value::Array allPackages() const;
    // No package: the top-level entries. Otherwise the kits of that package (empty when
    // no top-level package has the identifier).
    Value::Array allItemsInPackage(const std::optional<std::string>& packageIdentifier) const;
    // The package with that "PackageIdentifier" or the kit with that "SoundKitIdentifier",
    // searching packages' kits depth first, in list order.
    static const Value* infoOfItem(const std::string& identifier, const Value::Array& storage);
    std::optional<Value> infoForItem(const std::string& identifier) const;
    std::optional<std::filesystem::path> pathOfItem(const std::string& identifier) const;
    std::optional<Value> infoForPackage(const std::filesystem::path& folder) const;

    // Deletes a custom kit's folder, drops its entry and posts kDidChangeNotification.
    // Shipped kits and folders outside the custom-kit and stored-loop folders are
    // refused (false, logged).
    bool deleteSoundKit(const std::string& identifier);

    // Copies the audio of `source` as 16-bit linear PCM into a new file of `fileType`
    // ('WAVE', 'AIFF' or 'caff'; another code fails), replacing any file there.
    static bool copy(const std::filesystem::path& source, const std::filesystem::path& destination, uint32_t fileType);
    // Copies the audio of `source` into a new CAF file in Apple Lossless (16-bit source data).
    static bool copyToALAC_CAF(const std::filesystem::path& source, const std::filesystem::path& destination);

    // Makes an empty custom kit (no loops, no notes) titled `title` in a folder named by
    // a new identifier, lists it and posts kDidChangeNotification; answers its entry.
    // None for an empty title, a package (kits are added at the top level only) or a
    // folder or descriptor that cannot be written (logged).
    std::optional<Value> addKitWithTitle(const std::string& title);
    std::optional<Value> addKitWithTitle(const std::string& title, const std::optional<std::string>& package);
    // Editing kits is not offered: these answer none or false.
    bool setInfoForKit(const Value& info, const std::string& identifier);
    bool setInfoForPackage(const Value& info, const std::string& identifier);
    bool convertToCAF(const std::filesystem::path& source, const std::filesystem::path& destination);
    bool importSoundKitFromURL(const std::filesystem::path& url);
    bool exportSoundKit(const std::string& identifier, const std::filesystem::path& url);

private:
    std::string m_module;
    std::filesystem::path m_preinstalledFolder;
    std::filesystem::path m_customFolder;
    mutable std::mutex m_lock;
    Value::Array m_packages;
};
