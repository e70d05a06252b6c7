/*
 * Makes each model's undo holder with a fresh undo manager, and prepares the undo folder under the
 * sandbox's Documents that every model shares. createUndoFolder clears whatever sits at that path,
 * creates the folder again, and only once a directory is there marks it to be skipped by backup.
 */
#include "KRUndo.h"

#include "Log.h"
#include "Sandbox.h"

namespace fs = std::filesystem;

KRUndo::KRUndo()
{
    setUndoManager(std::make_shared<UndoManager>());
    // The state starts at 1 here, not at the field's default of 0.
    setUndoState(1);
}

fs::path KRUndo::UndoFolderPath() { return Sandbox::documents() / "Undo Files"; }

bool KRUndo::createUndoFolder()
{
    const fs::path folder = UndoFolderPath();
    std::error_code ec;
    // remove_all deletes a link itself and never descends through one.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
        fs::remove_all(folder, ec);
        if (ec)
            logLine("Cannot empty the undo folder %s: %s", folder.c_str(), ec.message().c_str());
    }
    fs::create_directories(folder, ec);
    // The second check reads the path without following links, so a link to a directory standing
    // at the path counts as a failure.
    if (ec || !fs::is_directory(fs::symlink_status(folder, ec))) {
        logLine("Cannot create the undo folder %s: %s", folder.c_str(),
            ec ? ec.message().c_str() : "something else is in the way");
        return false;
    }
    addSkipBackupAttributeToItemAtURL(folder);
    return true;
}

bool KRUndo::addSkipBackupAttributeToItemAtURL(const fs::path& url)
{
    Error error;
    if (Sandbox::excludeFromBackup(url, &error))
        return true;
    logLine("Error excluding %s from backup %s", url.filename().c_str(), error.description.c_str());
    return false;
}
