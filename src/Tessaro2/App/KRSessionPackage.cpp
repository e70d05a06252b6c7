/*
 * Unpacks a session package into the folder the manager recommends for the package's stem, then
 * rewrites the unpacked Session.json with a fresh UUID and a Title equal to that folder's stem.
 * Unzipping is bounded by the byte and entry caps below. Once the folder exists, every later
 * failure goes through refuse, which deletes the folder before reporting, so a refused package
 * leaves nothing of itself in Documents.
 */
#include "KRSessionPackage.h"

#include "AtomicFile.h"
#include "KRSessionManager.h"
#include "Log.h"
#include "VNUUID.h"
#include "VNZipArchive.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Session packages hold audio; a few gigabytes is far beyond any real one.
constexpr uint64_t kMaxPackageBytes = uint64_t(8) << 30;
constexpr size_t kMaxPackageEntries = 10000;

// Builds the user-facing error, naming only the package's file name and not its full path.
Error refusedPackage(const fs::path& package, const std::string& why)
{
    return Error::cocoa(-2, "The session package " + package.filename().string() + " cannot be opened: " + why);
}

} // namespace

bool KRSessionPackage::open(const fs::path& package, KRSessionManager& manager, fs::path* folder, Error* error)
{
    const std::string title = package.stem().string();
    const fs::path destination = manager.recommendedURLForTitle(title);
    VNZipArchive::Limits limits;
    limits.maxTotalBytes = kMaxPackageBytes;
    limits.maxEntries = kMaxPackageEntries;
    Error unzipError;
    if (!VNZipArchive::unzip(package, destination, &unzipError, limits))
        return fail(error, refusedPackage(package, unzipError.description));

    // Used only after unzip has succeeded: it removes the whole destination, ignoring removal
    // errors, before failing with the reason.
    auto refuse = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return fail(error, refusedPackage(package, why));
    };
    const fs::path sessionFile = destination / KRSessionManager::kSessionFileName;
    std::string text;
    // symlink_status rather than status, so a link named Session.json is refused instead of being
    // followed.
    if (!fs::is_regular_file(fs::symlink_status(sessionFile)) || !readWholeFile(sessionFile, text))
        return refuse(std::string("it holds no \"") + KRSessionManager::kSessionFileName + "\"");
    // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
    nlohmann::ordered_json session = nlohmann::ordered_json::parse(text, nullptr, false);
    if (session.is_discarded() || !session.is_object())
        return refuse(std::string("its \"") + KRSessionManager::kSessionFileName + "\" cannot be read");
    // The new UUID keeps the unpacked session apart from the one it was packed from. Title follows
    // the destination's stem, which may differ from the package's stem when the manager picked
    // another name.
    session["UUID"] = uuidString();
    session["Title"] = destination.stem().string();
    Error writeError;
    if (!writeFileAtomically(sessionFile, session.dump(), &writeError))
        return refuse(writeError.description);
    logLine("Opened the session package %s into %s", package.filename().c_str(), destination.filename().c_str());
    if (folder)
        *folder = destination;
    return true;
}
