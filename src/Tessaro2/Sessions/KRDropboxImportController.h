#pragma once

// The Dropbox source of the add menu. Main thread only.

class VNViewController;

class KRDropboxImportController {
public:
    // Whether this build can reach Dropbox at all; the add menu's row is disabled,
    // with a tooltip, while it cannot.
    static bool isAvailable();
    // The folder browser when an account is linked, else the sign-in screen; null when
    // not available.
    static VNViewController* controller();
};
