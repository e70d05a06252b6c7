#pragma once

// Sign-in to an online service the way a desktop application does it (RFC 8252 with
// PKCE, RFC 7636): the service's authorization page opens in the desktop browser,
// the browser returns to a LoopbackRedirectListener with `code` and `state`, and the
// code is redeemed at the token endpoint with the PKCE verifier. A return whose
// `state` differs, or that the token endpoint refuses, fails the login and stores
// nothing. The token is kept in the TokenStore under the provider's account.
//
// Threads: start() and cancel() on the main thread (cancel() also from any); the wait
// and the token exchange run on a thread of the login's own; the completion runs on
// the main queue exactly once, whatever happens (success, refusal, timeout, cancel, no
// browser opened the page).
// Nothing secret is logged: not the code, the verifier, the client secret or a token.

#include "DesktopServices.h"
#include "Error.h"
#include "HTTPClient.h"
#include "LoopbackRedirectListener.h"
#include "TokenStore.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kOAuthErrorDomain = "OAuthErrorDomain";
enum : int {
    kOAuthErrorStateMismatch = 1, // the return does not belong to this login
    kOAuthErrorDenied = 2, // the service or the user refused (`error` in the return)
    // The service answered that the code or the refresh token is no longer good (401, or
    // 400 "invalid_grant"): only this ends a stored sign-in.
    kOAuthErrorTokenRefused = 3,
    kOAuthErrorBadTokenResponse = 4,
    kOAuthErrorNoCode = 5,
    // The token endpoint failed otherwise (a server error, another 4xx): try again later.
    kOAuthErrorTokenRequestFailed = 6,
    // The sign-in page could not be shown: no opener started, or it found no browser.
    kOAuthErrorNoBrowser = 7,
};

struct OAuthProvider {
    std::string authorizeURL;
    std::string tokenURL;
    std::string clientId;
    std::string clientSecret; // empty for a public client (PKCE alone)
    std::string scope; // space-separated; omitted when empty
    HTTPFields extraParameters; // added to the authorization request ("hl", "token_access_type")
    std::string tokenAccount; // TokenStore account; the token is not kept when empty
    std::string redirectPath = "/callback";
};

struct OAuthToken {
    std::string accessToken;
    std::string refreshToken;
    std::string tokenType;
    std::string scope;
    double expiresAt = 0; // seconds since 1970; 0 when the service did not say

    // The stored form (JSON) and back; fromJSON answers nullopt for anything without an access token.
    std::string toJSON() const;
    static std::optional<OAuthToken> fromJSON(std::string_view json);
    // A token endpoint's answer (RFC 6749, 5.1); `now` in seconds since 1970.
    static std::optional<OAuthToken> fromTokenResponse(std::string_view body, double now, Error* error = nullptr);
    bool expiresWithin(double seconds, double now) const { return expiresAt > 0 && expiresAt - seconds <= now; }
    // The token kept under the account, if any.
    static std::optional<OAuthToken> load(TokenStore& store, const std::string& account);
};

namespace PKCE {
// 43 characters of the unreserved set from 32 random bytes.
std::string makeVerifier();
// BASE64URL(SHA-256(verifier)) without padding: the S256 challenge.
std::string challenge(std::string_view verifier);
// An unguessable state value.
std::string makeState();
std::string base64URL(std::string_view bytes);
} // namespace PKCE

class OAuthLogin : public std::enable_shared_from_this<OAuthLogin> {
public:
    using Completion = std::function<void(bool ok, OAuthToken token, Error error)>;
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::minutes(5);
        std::shared_ptr<TokenStore> store; // TokenStore::shared() when null
        std::shared_ptr<DesktopServices> desktop; // DesktopServices::shared() when null
    };

    // Opens the listener and the browser. Main thread.
    static std::shared_ptr<OAuthLogin> start(OAuthProvider provider, Completion completion, Options options);
    static std::shared_ptr<OAuthLogin> start(OAuthProvider provider, Completion completion)
    {
        return start(std::move(provider), std::move(completion), Options {});
    }

    // Ends the login with kURLErrorCancelled unless it already ended. Any thread.
    void cancel();
    bool hasEnded() const { return m_ended.load(); }
    // The page the browser was sent to (it holds no secret: the challenge, not the verifier).
    const std::string& authorizationURL() const { return m_authorizationURL; }

    // Redeems a refresh token at the token endpoint and keeps the answer (a service that
    // sends no new refresh token keeps the old one). Blocking; not the main thread.
    static bool refresh(const OAuthProvider& provider, const OAuthToken& current, OAuthToken& refreshed,
        TokenStore& store, Error* error = nullptr);

    OAuthLogin(OAuthProvider provider, Completion completion, Options options);

private:
    void run();
    void finish(bool ok, OAuthToken token, Error error);
    bool redeem(const std::string& code, OAuthToken& token, Error* error);

    OAuthProvider m_provider;
    Completion m_completion;
    Options m_options;
    LoopbackRedirectListener m_listener;
    std::string m_verifier;
    std::string m_state;
    std::string m_redirectURI;
    std::string m_authorizationURL;
    std::shared_ptr<HTTPCancellation> m_cancellation = std::make_shared<HTTPCancellation>();
    std::atomic<bool> m_ended { false };
};
