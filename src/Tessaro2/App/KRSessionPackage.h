#pragma once

// Opening a session package (".vtq", a zip of every file of one session folder at its
// root) sent by another program: it is unpacked into a new session folder in
// Documents, named after the package ("Demo.vtq" becomes "Demo.vtpr", or
// "Demo-2.vtpr" when that is taken), and its "Session.json" gets a new "UUID" and a
// "Title" equal to the folder's name, so a package opened twice gives two sessions
// of their own. The package does not become the current session.
//
// The package comes from outside: it is unpacked by VNZipArchive (nothing outside the
// new folder, no links, capped in size and entries), and a package without a
// "Session.json" that reads as a JSON object is refused: its folder is removed and
// the error says why. The package file itself is never touched. Main thread.

#include "Error.h"

#include <filesystem>

class KRSessionManager;

class KRSessionPackage {
public:
    // The new session folder in `folder`, or false with `error` filled and nothing left.
    static bool open(const std::filesystem::path& package, KRSessionManager& manager, std::filesystem::path* folder,
                     Error* error = nullptr);
};
