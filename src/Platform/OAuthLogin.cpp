/*
 * Runs an OAuth authorization-code sign-in with PKCE and converts tokens between the token
 * endpoint's answer and their stored JSON form. start checks both addresses, opens the redirect
 * listener and builds the authorization URL with a random state and a code challenge. It then
 * starts a detached thread running run() before asking the desktop to open a browser. run waits
 * for the redirect, checks the state, redeems the code through requestToken and optionally stores
 * the token. finish hands the single outcome to the completion on the main run loop. refresh
 * renews a token outside any login, using the same token request.
 */
#include "OAuthLogin.h"

#include "Log.h"
#include "MainRunLoop.h"
#include "ThreadName.h"
#include "Value.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <sys/random.h>
#include <thread>

namespace {

// expiresAt values are seconds on this clock, as a double.
double secondsSince1970()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomBytes(size_t count)
{
    // A short or failed getrandom call is tried again, so the result always holds count bytes.
    std::string bytes(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n > 0)
            filled += size_t(n);
    }
    return bytes;
}

bool sameSecret(std::string_view a, std::string_view b)
{
    // Lengths are compared first because CRYPTO_memcmp compares equal lengths; its time does not
    // depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string fieldOf(const HTTPFields& fields, std::string_view name)
{
    // The first field with the name wins; an absent field reads as empty, which is why hasField
    // exists to tell "error=" from no error.
    for (const auto& [key, value] : fields)
        if (key == name)
            return value;
    return {};
}

bool hasField(const HTTPFields& fields, std::string_view name)
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return true;
    return false;
}

// Only printable text of a service's error code reaches the user, and not much of it.
std::string shownCode(std::string_view code)
{
    std::string out;
    // Keeps at most 64 bytes and turns each byte outside 0x20..0x7e into '?', so "bad\n" becomes
    // "bad?".
    for (char c : code.substr(0, 64))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// The text fields a token answer and the stored form share; absent or not text reads empty.
OAuthToken tokenStrings(const Value& json)
{
    OAuthToken token;
    // expiresAt is left untouched; each caller fills it from its own field.
    token.accessToken = json["access_token"].stringValue();
    token.refreshToken = json["refresh_token"].stringValue();
    token.tokenType = json["token_type"].stringValue();
    token.scope = json["scope"].stringValue();
    return token;
}

bool isNumber(const Value& value) { return value.isInteger() || value.isDouble(); }

// Asks the token endpoint; the answer's body never reaches a log.
bool requestToken(const OAuthProvider& provider, HTTPFields form, const std::shared_ptr<HTTPCancellation>& cancellation,
    OAuthToken& token, Error* error)
{
    // client_id is always sent; a secret is sent only when the provider has one.
    form.emplace_back("client_id", provider.clientId);
    if (!provider.clientSecret.empty())
        form.emplace_back("client_secret", provider.clientSecret);
    HTTPRequest request;
    request.method = "POST";
    request.url = provider.tokenURL;
    request.headers = { { "Content-Type", "application/x-www-form-urlencoded" }, { "Accept", "application/json" } };
    request.body = HTTPClient::formEncode(form);
    // The form holds the code, the verifier or the refresh token, and the client's
    // secret: they go to the token endpoint and nowhere a redirect names.
    request.followRedirects = false;
    request.totalTimeout = std::chrono::seconds(60);
    request.cancellation = cancellation;
    HTTPResponse response;
    if (!HTTPClient::perform(request, response, error))
        return false;
    if (!response.isSuccess()) {
        const std::optional<Value> answer = Value::fromJSON(response.body);
        // A body that is not JSON, or has no text "error", gives an empty code.
        const std::string code = answer ? (*answer)["error"].stringValue() : std::string();
        // RFC 6749 5.2: a grant that is no longer good is "invalid_grant" (400); a client
        // the service no longer knows is 401. A server error, a proxy's page or a rate
        // limit says nothing about the grant.
        if (response.status == 401 || (response.status == 400 && code == "invalid_grant"))
            return fail(error,
                { kOAuthErrorDomain, kOAuthErrorTokenRefused,
                    "The service refused the sign-in"
                        + (code.empty() ? std::string() : " (" + shownCode(code) + ")") });
        return fail(error,
            { kOAuthErrorDomain, kOAuthErrorTokenRequestFailed,
                "The service could not answer the sign-in (HTTP " + std::to_string(response.status)
                    + (code.empty() ? std::string() : ", " + shownCode(code)) + "); please try again later" });
    }
    // now anchors expires_in, so the stored expiry is absolute.
    std::optional<OAuthToken> answer = OAuthToken::fromTokenResponse(response.body, secondsSince1970(), error);
    if (!answer)
        return false;
    token = std::move(*answer);
    return true;
}

} // namespace

// ---- token -------------------------------------------------------------------------------

std::string OAuthToken::toJSON() const
{
    // expires_at is always written; the refresh token and scope are written only when set, and
    // fromJSON reads missing ones back as empty.
    nlohmann::json json = { { "access_token", accessToken }, { "token_type", tokenType }, { "expires_at", expiresAt } };
    if (!refreshToken.empty())
        json["refresh_token"] = refreshToken;
    if (!scope.empty())
        json["scope"] = scope;
    return json.dump();
}

std::optional<OAuthToken> OAuthToken::fromJSON(std::string_view text)
{
    const std::optional<Value> json = Value::fromJSON(text);
    if (!json || !json->isDictionary())
        return std::nullopt;
    OAuthToken token = tokenStrings(*json);
    // A stored entry without an access token counts as no token.
    if (token.accessToken.empty())
        return std::nullopt;
    // A non-number expires_at leaves the default expiry in place.
    if (isNumber((*json)["expires_at"]))
        token.expiresAt = (*json)["expires_at"].doubleValue();
    return token;
}

std::optional<OAuthToken> OAuthToken::fromTokenResponse(std::string_view body, double now, Error* error)
{
    if (const std::optional<Value> json = Value::fromJSON(body); json && json->isDictionary()) {
        OAuthToken token = tokenStrings(*json);
        if (!token.accessToken.empty()) {
            if (isNumber((*json)["expires_in"])) {
                const double lifetime = (*json)["expires_in"].doubleValue();
                // With now = 1000 and expires_in = 3600, expiresAt becomes 4600. Zero, negative or
                // absurdly large lifetimes leave expiresAt at its default.
                if (lifetime > 0 && lifetime < 1e9)
                    token.expiresAt = now + lifetime;
            }
            return token;
        }
    }
    fail(error, { kOAuthErrorDomain, kOAuthErrorBadTokenResponse, "The service's sign-in answer could not be read" });
    return std::nullopt;
}

std::optional<OAuthToken> OAuthToken::load(TokenStore& store, const std::string& account)
{
    // An entry that fails to parse gives nullopt, the same as no entry.
    if (std::optional<std::string> kept = store.lookup(account))
        return fromJSON(*kept);
    return std::nullopt;
}

// ---- PKCE --------------------------------------------------------------------------------

std::string PKCE::base64URL(std::string_view bytes)
{
    // This is the URL-safe alphabet, and no '=' padding is added.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v
            = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // A leftover byte gives 2 characters and two leftover bytes give 3. So 32 bytes give 10 groups
    // plus 2 bytes, which is 43 characters.
    if (bytes.size() - i == 1) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// 32 bytes encode to 43 characters, the shortest verifier RFC 7636 allows.
std::string PKCE::makeVerifier() { return base64URL(randomBytes(32)); }

std::string PKCE::makeState() { return base64URL(randomBytes(24)); }

std::string PKCE::challenge(std::string_view verifier)
{
    // This is the S256 method, base64url(SHA-256(verifier)); the 32-byte digest always encodes to
    // 43 characters.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- login -------------------------------------------------------------------------------

OAuthLogin::OAuthLogin(OAuthProvider provider, Completion completion, Options options)
    : m_provider(std::move(provider))
    , m_completion(std::move(completion))
    , m_options(std::move(options))
{
    // Options that name no store or desktop fall back to the shared ones.
    if (!m_options.store)
        m_options.store = TokenStore::shared();
    if (!m_options.desktop)
        m_options.desktop = DesktopServices::shared();
}

std::shared_ptr<OAuthLogin> OAuthLogin::start(OAuthProvider provider, Completion completion, Options options)
{
    // A shared_ptr is required because finish calls shared_from_this. The login is returned even
    // on failure, with its completion queued on the main run loop.
    auto login = std::make_shared<OAuthLogin>(std::move(provider), std::move(completion), std::move(options));
    Error error;
    // Both addresses are checked before any socket is opened.
    if (!HTTPClient::isAllowedURL(login->m_provider.authorizeURL)
        || !HTTPClient::isAllowedURL(login->m_provider.tokenURL)) {
        login->finish(false, {},
            { kURLErrorDomain, kURLErrorUnsupportedURL, "The sign-in address is not an http or https address" });
        return login;
    }
    // The listener opens first because its redirect URI goes into the authorization URL and,
    // later, into the code exchange.
    if (!login->m_listener.open(login->m_provider.redirectPath, &error)) {
        login->finish(false, {}, error);
        return login;
    }
    login->m_verifier = PKCE::makeVerifier();
    login->m_state = PKCE::makeState();
    login->m_redirectURI = login->m_listener.redirectURI();
    // The provider's extra parameters are appended after the standard ones.
    HTTPFields fields = { { "client_id", login->m_provider.clientId }, { "redirect_uri", login->m_redirectURI },
        { "response_type", "code" } };
    if (!login->m_provider.scope.empty())
        fields.emplace_back("scope", login->m_provider.scope);
    fields.emplace_back("state", login->m_state);
    fields.emplace_back("code_challenge", PKCE::challenge(login->m_verifier));
    fields.emplace_back("code_challenge_method", "S256");
    for (const auto& field : login->m_provider.extraParameters)
        fields.push_back(field);
    login->m_authorizationURL = HTTPClient::withQuery(login->m_provider.authorizeURL, fields);

    // The wait starts before the browser does, so that a quick return is never missed
    // (the listening socket already queues it).
    std::thread([login] {
        // The thread's captured shared_ptr keeps the login alive until run returns.
        nameCurrentThread("T2SignIn");
        login->run();
    }).detach();
    // A browser that never opened ends the wait at once, however late the opener says
    // so (one trying browser after browser takes seconds to fail): nothing comes back.
    std::weak_ptr<OAuthLogin> weak = login;
    login->m_options.desktop->browse(
        login->m_authorizationURL,
        [weak](std::optional<Error> failure) {
            // The callback holds only a weak reference, so a browser opener that lives until exit
            // does not keep a login alive.
            const std::shared_ptr<OAuthLogin> self = weak.lock();
            // Success, a destroyed login or one that already ended needs nothing.
            if (!failure || !self || self->hasEnded())
                return;
            // Cancelling the listener ends run's wait. Whichever of the two finish calls comes
            // first is the outcome delivered.
            self->m_listener.cancel();
            self->finish(false, {},
                { kOAuthErrorDomain, kOAuthErrorNoBrowser,
                    "No web browser opened the sign-in page. " + failure->description });
        },
        DesktopServices::kUntilExit);
    return login;
}

void OAuthLogin::cancel()
{
    // Both the redirect wait and any token request under way are stopped; run's later finish is
    // then ignored.
    m_listener.cancel();
    m_cancellation->cancel();
    finish(false, {}, { kURLErrorDomain, kURLErrorCancelled, "cancelled" });
}

void OAuthLogin::run()
{
    HTTPFields query;
    Error error;
    if (!m_listener.waitForRedirect(query, m_options.timeout, &error)) {
        // The listener is closed on both paths, as soon as the wait ends.
        m_listener.close();
        finish(false, {}, error);
        return;
    }
    m_listener.close();
    // The state is checked, in constant time, before anything else in the query is read.
    if (!sameSecret(fieldOf(query, "state"), m_state)) {
        logLine("A sign-in return with a state of another sign-in was refused");
        finish(false, {},
            { kOAuthErrorDomain, kOAuthErrorStateMismatch, "The sign-in answer does not belong to this sign-in" });
        return;
    }
    // An "error" field counts even when empty; "access_denied" is treated as the user cancelling.
    if (hasField(query, "error")) {
        const std::string code = fieldOf(query, "error");
        finish(false, {},
            { kOAuthErrorDomain, kOAuthErrorDenied,
                code == "access_denied" ? "The sign-in was cancelled"
                                        : "The service refused the sign-in (" + shownCode(code) + ")" });
        return;
    }
    const std::string code = fieldOf(query, "code");
    if (code.empty()) {
        finish(false, {}, { kOAuthErrorDomain, kOAuthErrorNoCode, "The service's sign-in answer holds no code" });
        return;
    }
    OAuthToken token;
    if (!redeem(code, token, &error)) {
        finish(false, {}, error);
        return;
    }
    // Nothing is stored when the provider names no account, or when the login ended during the
    // exchange, for example after cancel.
    if (!m_provider.tokenAccount.empty() && !m_ended.load()
        && !m_options.store->store(m_provider.tokenAccount, token.toJSON(), &error)) {
        finish(false, {}, error);
        return;
    }
    finish(true, std::move(token), {});
}

bool OAuthLogin::redeem(const std::string& code, OAuthToken& token, Error* error)
{
    return requestToken(m_provider,
        { { "grant_type", "authorization_code" }, { "code", code }, { "redirect_uri", m_redirectURI },
            { "code_verifier", m_verifier } },
        m_cancellation, token, error);
}

void OAuthLogin::finish(bool ok, OAuthToken token, Error error)
{
    // exchange lets only the first finish from run, cancel or the browser failure go on.
    if (m_ended.exchange(true))
        return;
    // Cancellations are not logged, and the authorization URL is logged only in redacted form.
    if (!ok && error.code != kURLErrorCancelled)
        logLine("Sign-in at %s failed: %s", HTTPClient::redactedURL(m_provider.authorizeURL).c_str(),
            error.description.c_str());
    MainRunLoop::main().dispatchAsync(
        [self = shared_from_this(), ok, token = std::move(token), error = std::move(error)]() mutable {
            Completion completion = std::move(self->m_completion);
            self->m_completion = nullptr;
            if (completion)
                completion(ok, std::move(token), std::move(error));
        });
}

bool OAuthLogin::refresh(
    const OAuthProvider& provider, const OAuthToken& current, OAuthToken& refreshed, TokenStore& store, Error* error)
{
    // Without a refresh token, the sign-in fails with a refusal before any network request.
    if (current.refreshToken.empty())
        return fail(
            error, { kOAuthErrorDomain, kOAuthErrorTokenRefused, "The sign-in has expired; please sign in again" });
    OAuthToken answer;
    // This request has no cancellation.
    if (!requestToken(provider, { { "grant_type", "refresh_token" }, { "refresh_token", current.refreshToken } },
            nullptr, answer, error))
        return false;
    // A service may omit a new refresh token; the current one is kept so the next refresh still
    // works.
    if (answer.refreshToken.empty())
        answer.refreshToken = current.refreshToken;
    // Storing happens before refreshed is written, so a store failure leaves refreshed unchanged.
    if (!provider.tokenAccount.empty() && !store.store(provider.tokenAccount, answer.toJSON(), error))
        return false;
    refreshed = std::move(answer);
    return true;
}
