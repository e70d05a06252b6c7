/*
 * Maps each upload service to fixed setting names and labels from one table. Client ids live in
 * the user defaults. Client secrets live in a TokenStore, with the defaults' value of the same
 * name as the fallback. Values are trimmed on the way in, and ids also on the way out, so
 * whitespace alone counts as unset. check() and unavailableReason() build their messages from the
 * same table.
 */
#include "KRServiceCredentials.h"

#include "Localization.h"
#include "Log.h"
#include "Uploader.h"
#include "UserDefaults.h"

namespace {

// One row per KRService, searched in order by describe(); a service without a row would get the
// first (YouTube) row.
const KRServiceCredentials::Description kDescriptions[] = {
    { KRService::YouTube, "YouTube", "YouTubeClientID", "client ID", "YouTubeClientSecret", "client secret", true },
    { KRService::SoundCloud, "SoundCloud", "SoundCloudClientID", "client ID", "SoundCloudClientSecret", "client secret",
        true },
    { KRService::Dropbox, "Dropbox", "DropboxAppKey", "app key", "DropboxAppSecret", "app secret", false },
};

// Strips spaces, tabs and line breaks at both ends: "  abc\n" gives "abc", and a string made only
// of those characters gives an empty one.
std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string notSet(const KRServiceCredentials::Description& description, const char* what)
{
    // The message names the service and the missing item from the table row, e.g. the YouTube row
    // with "client ID".
    return formatString(
        localized("The %s %s is not set: give it in Settings, Preference.").c_str(), description.name, what);
}

} // namespace

const KRServiceCredentials::Description& KRServiceCredentials::describe(KRService service)
{
    for (const Description& description : kDescriptions)
        if (description.service == service)
            return description;
    return kDescriptions[0];
}

const std::vector<KRService>& KRServiceCredentials::services()
{
    static const std::vector<KRService> all = { KRService::YouTube, KRService::SoundCloud, KRService::Dropbox };
    return all;
}

std::string KRServiceCredentials::clientId(KRService service)
{
    registerUploadDefaults();
    return trimmed(UserDefaults::standard().stringForKey(describe(service).idSetting));
}

void KRServiceCredentials::setClientId(KRService service, const std::string& id)
{
    const std::string clean = trimmed(id);
    UserDefaults& defaults = UserDefaults::standard();
    // An id that trims to nothing removes the setting instead of storing an empty string;
    // synchronize() then writes the change out.
    if (clean.empty())
        defaults.removeObject(describe(service).idSetting);
    else
        defaults.setString(describe(service).idSetting, clean);
    defaults.synchronize();
}

std::string KRServiceCredentials::clientSecret(KRService service, TokenStore& store)
{
    const Description& description = describe(service);
    // A stored secret wins only when it is non-empty, and it is returned as stored; only the
    // fallback setting is trimmed here.
    if (std::optional<std::string> kept = store.lookup(description.secretSetting); kept && !kept->empty())
        return *kept;
    registerUploadDefaults();
    return trimmed(UserDefaults::standard().stringForKey(description.secretSetting));
}

bool KRServiceCredentials::hasStoredSecret(KRService service, TokenStore& store)
{
    const std::optional<std::string> kept = store.lookup(describe(service).secretSetting);
    return kept && !kept->empty();
}

bool KRServiceCredentials::setClientSecret(
    KRService service, const std::string& secret, TokenStore& store, Error* error)
{
    const std::string clean = trimmed(secret);
    const char* account = describe(service).secretSetting;
    // The secret store's account is the same name as the fallback setting, so clearing the store
    // brings the built-in value back into clientSecret().
    return clean.empty() ? store.remove(account, error) : store.store(account, clean, error);
}

std::string KRServiceCredentials::unavailableReason(KRService service)
{
    if (!clientId(service).empty())
        return {};
    return notSet(describe(service), describe(service).idLabel);
}

std::optional<Error> KRServiceCredentials::check(KRService service, TokenStore& store)
{
    const Description& description = describe(service);
    // The id is checked first, so a service missing both reports only the id. The blocking store
    // lookup happens only when the row marks the secret as required, which Dropbox's row does not.
    if (clientId(service).empty())
        return Error::cocoa(-50, unavailableReason(service));
    if (description.secretRequired && clientSecret(service, store).empty())
        return Error::cocoa(-50, notSet(description, description.secretLabel));
    return std::nullopt;
}
