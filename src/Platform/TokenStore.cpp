/*
 * Keeps sign-in tokens either in the desktop keyring, through libsecret's synchronous calls, or in
 * a mutex-guarded map. shared() picks one lazily under g_sharedMutex: it asks
 * SecretServiceTokenStore::connect() and falls back to MemoryTokenStore when that returns null,
 * logging which it chose. Every keyring call finds items by the schema's two string attributes,
 * application and account, and turns a GError into an Error with secretError().
 */
#include "TokenStore.h"

#include "Localization.h"
#include "Log.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace {

constexpr const char* kApplication = "Tessaro2";

const SecretSchema* tokenSchema()
{
    // A static local is built once, thread-safely, and outlives every call that points at it; the
    // attribute list ends with a null name.
    static const SecretSchema schema = {
        "org.tessaro2.Token",
        SECRET_SCHEMA_NONE,
        {
            { "application", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Takes ownership of gerror and frees it; a null gerror gives code 0 and only the `what` text.
Error secretError(GError* gerror, const char* what)
{
    Error error { "SecretServiceErrorDomain", gerror ? gerror->code : 0,
        std::string(what) + (gerror && gerror->message ? std::string(": ") + gerror->message : std::string()) };
    if (gerror)
        g_error_free(gerror);
    return error;
}

std::mutex g_sharedMutex;
std::shared_ptr<TokenStore> g_shared;

} // namespace

std::shared_ptr<TokenStore> TokenStore::shared()
{
    std::lock_guard lock(g_sharedMutex);
    // The choice is made once; after setShared(nullptr), the next call chooses again.
    if (!g_shared) {
        Error error;
        if (auto keyring = SecretServiceTokenStore::connect(&error)) {
            g_shared = keyring;
            logLine("Sign-in tokens are kept in the desktop's secret store");
        } else {
            g_shared = std::make_shared<MemoryTokenStore>();
            logLine("No secret store answers (%s); sign-in tokens are kept in memory until the application quits",
                error.description.c_str());
        }
    }
    return g_shared;
}

void TokenStore::setShared(std::shared_ptr<TokenStore> store)
{
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(store);
}

bool MemoryTokenStore::store(const std::string& account, const std::string& secret, Error*)
{
    std::lock_guard lock(m_mutex);
    // Storing under an existing account replaces its token.
    m_secrets[account] = secret;
    return true;
}

std::optional<std::string> MemoryTokenStore::lookup(const std::string& account)
{
    std::lock_guard lock(m_mutex);
    auto it = m_secrets.find(account);
    if (it == m_secrets.end())
        return std::nullopt;
    return it->second;
}

bool MemoryTokenStore::remove(const std::string& account, Error*)
{
    std::lock_guard lock(m_mutex);
    // Erasing an absent account does nothing, so removal always succeeds.
    m_secrets.erase(account);
    return true;
}

std::shared_ptr<SecretServiceTokenStore> SecretServiceTokenStore::connect(Error* error)
{
    // Without a session bus GLib would try to start one through X11; a desktop that
    // has a keyring always has a bus.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return fail(error, { "SecretServiceErrorDomain", 0, "no session bus" }), nullptr;
    GError* gerror = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &gerror);
    if (!service)
        return fail(error, secretError(gerror, "no Secret Service")), nullptr;
    // The service object comes back with a reference that is dropped at once; only whether it
    // could be obtained matters here.
    g_object_unref(service);
    // A round trip proves a keyring daemon answers, not just that the name could be activated.
    gchar* probe = secret_password_lookup_sync(
        tokenSchema(), nullptr, &gerror, "application", kApplication, "account", "", nullptr);
    // The probe uses an empty account name. Whatever it finds is freed unused, and only a GError
    // counts as failure.
    secret_password_free(probe);
    if (gerror)
        return fail(error, secretError(gerror, "the Secret Service does not answer")), nullptr;
    return std::make_shared<SecretServiceTokenStore>();
}

bool SecretServiceTokenStore::store(const std::string& account, const std::string& secret, Error* error)
{
    GError* gerror = nullptr;
    const std::string label = std::string(kProductName) + " sign-in (" + account + ")";
    // The attribute pairs are varargs ending in nullptr; the label shows the account so the
    // keyring's item list tells tokens apart.
    if (!secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &gerror, "application", kApplication, "account", account.c_str(), nullptr))
        return fail(error, secretError(gerror, "The sign-in could not be kept in the desktop's secret store"));
    return true;
}

std::optional<std::string> SecretServiceTokenStore::lookup(const std::string& account)
{
    GError* gerror = nullptr;
    gchar* secret = secret_password_lookup_sync(
        tokenSchema(), nullptr, &gerror, "application", kApplication, "account", account.c_str(), nullptr);
    // A read failure is logged and reported as no token, so callers see it the same way as an
    // absent account.
    if (gerror) {
        logLine("The desktop's secret store could not be read: %s", gerror->message);
        g_error_free(gerror);
        return std::nullopt;
    }
    if (!secret)
        return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

bool SecretServiceTokenStore::remove(const std::string& account, Error* error)
{
    GError* gerror = nullptr;
    secret_password_clear_sync(
        tokenSchema(), nullptr, &gerror, "application", kApplication, "account", account.c_str(), nullptr);
    // The call's boolean result is ignored; only a set GError counts as failure.
    if (gerror)
        return fail(error, secretError(gerror, "The sign-in could not be removed from the desktop's secret store"));
    return true;
}
