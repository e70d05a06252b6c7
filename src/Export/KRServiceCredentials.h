#pragma once

// The application's registration with each online service: its client id, kept in the
// setting the service's code reads ("YouTubeClientID", "SoundCloudClientID",
// "DropboxAppKey"), and, where the service asks for one, its client secret. A secret
// given in the preferences is kept in the desktop's secret store beside the sign-in
// tokens (TokenStore), never in the settings file; the setting of the same name
// ("YouTubeClientSecret" ...) only carries a value built into the program, read when
// the store holds none. Nothing here is logged.
//
// A service without its id is offered disabled, with unavailableReason() as its
// tooltip, and every flow that needs it calls check() before it renders anything or
// opens a browser.
//
// Threads: ids on any thread (the settings are thread-safe); secrets block on the
// secret store, so read and write them off the main thread.

#include "Error.h"
#include "TokenStore.h"

#include <optional>
#include <string>
#include <vector>

enum class KRService { YouTube, SoundCloud, Dropbox };

class KRServiceCredentials {
public:
    struct Description {
        KRService service;
        const char* name; // "YouTube"
        const char* idSetting; // "YouTubeClientID"
        const char* idLabel; // "client ID"
        const char* secretSetting; // the built-in value's setting, and the secret store's account
        const char* secretLabel; // "client secret"
        bool secretRequired; // false: the service signs in with PKCE alone when none is given
    };
    static const Description& describe(KRService service);
    static const std::vector<KRService>& services();

    static std::string clientId(KRService service);
    // An empty id removes the setting.
    static void setClientId(KRService service, const std::string& id);

    // The stored secret, else the built-in one; empty when neither. Blocking.
    static std::string clientSecret(KRService service, TokenStore& store);
    static bool hasStoredSecret(KRService service, TokenStore& store);
    // Keeps the secret in the store; an empty one forgets it. Blocking.
    static bool setClientSecret(
        KRService service, const std::string& secret, TokenStore& store, Error* error = nullptr);

    // Why the service cannot be offered, naming what is missing and where to give it;
    // empty when its id is set.
    static std::string unavailableReason(KRService service);
    // The id, then (blocking) a required secret: the error a flow ends with when one is missing.
    static std::optional<Error> check(KRService service, TokenStore& store);
};
