/*
 * Tests the OAuth authorization-code login with PKCE against a fake provider whose browser follows
 * the authorization URL back to a loopback listener, along with token parsing, refresh, the
 * loopback request parser and the token stores. runLogin starts OAuthLogin with a recording
 * desktop service, pumps MainRunLoop::main() until the completion callback has fired, then pumps a
 * little longer so that a duplicate completion would be counted. Each test then checks the
 * completion record, the token store it passed in, and what the fake recorded: the authorization
 * query and the number of token requests.
 */
#include "LoopbackServer.h"
#include "MainRunLoop.h"
#include "OAuthLogin.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using TestSupport::FakeOAuthProvider;

namespace {

// Filled by the completion callback; completions counts the calls, so a second completion shows up
// as 2 rather than overwriting the first.
struct LoginRun {
    int completions = 0;
    bool ok = false;
    OAuthToken token;
    Error error;
};

// Runs one login against the fake with its browser, to its completion, then a while
// longer so that a second completion would be seen.
LoginRun runLogin(FakeOAuthProvider& fake, const std::shared_ptr<TokenStore>& store,
    std::chrono::milliseconds timeout = std::chrono::seconds(30), bool withBrowser = true)
{
    // Receives the request to open the authorization URL, and calls() records each request, so the
    // helper can check that exactly one was made.
    auto desktop = std::make_shared<RecordingDesktopServices>();
    // Without a URL handler the request is recorded but nothing follows the URL, so the login can
    // only end by timing out, which TimesOutAndCancelsOnce relies on.
    if (withBrowser)
        desktop->setURLHandler(fake.browser());
    LoginRun run;
    // The options are, in order, the login timeout, the store that receives the token and the
    // desktop service that opens the URL; the callback writes into run by reference.
    auto login = OAuthLogin::start(fake.provider(),
        [&](bool ok, OAuthToken token, Error error) {
            ++run.completions;
            run.ok = ok;
            run.token = std::move(token);
            run.error = std::move(error);
        },
        { timeout, store, desktop });
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return run.completions > 0; }, 60));
    // A predicate that never holds makes the loop run for the whole 0.2, which leaves room for any
    // second completion to be delivered and counted.
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    // Exactly one URL open per login, whether it succeeded, was refused or timed out.
    EXPECT_EQ(desktop->calls().size(), 1u);
    return run;
}

} // namespace

TEST(PKCE, MakesS256ChallengesAndUnguessableValues)
{
    // As Python's hashlib and base64 compute it.
    EXPECT_EQ(
        PKCE::challenge("dBjftJeZ4CVP-1B5ZeOtkQ6ia3qrX-vQ5zctgqMJ4tA"), "h8aCd8lvXGiDRrceArUPGnSt0clLQVjQd1plWNvpTtU");
    // 43 characters is the length of 32 bytes in unpadded base64url, and the alphabet checked next
    // is that encoding's alphabet.
    const std::string verifier = PKCE::makeVerifier();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // Two calls must give different values, so neither the verifier nor the state is fixed.
    EXPECT_NE(verifier, PKCE::makeVerifier());
    EXPECT_NE(PKCE::makeState(), PKCE::makeState());
    // Two bytes give three characters with no '=' padding, and the expected text uses '-' and '_',
    // the URL-safe letters.
    EXPECT_EQ(PKCE::base64URL("\xfb\xff"), "-_8");
}

TEST(OAuthLogin, CompletesOnceAndKeepsTheToken)
{
    FakeOAuthProvider fake;
    auto store = std::make_shared<MemoryTokenStore>();
    const LoginRun run = runLogin(fake, store);
    EXPECT_EQ(run.completions, 1);
    ASSERT_TRUE(run.ok) << run.error.description;
    EXPECT_EQ(run.token.accessToken, fake.accessToken);
    EXPECT_EQ(run.token.refreshToken, fake.refreshToken);
    EXPECT_GT(run.token.expiresAt, 0);
    // Reading the token back through OAuthToken::load shows that the login saved it under
    // TestAccount in the store it was given.
    std::optional<OAuthToken> kept = OAuthToken::load(*store, "TestAccount");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->accessToken, fake.accessToken);

    // What the authorization page was asked: code with an S256 challenge and a state,
    // returning to the loopback listener.
    std::lock_guard lock(fake.m_mutex);
    // A parameter that is missing reads as empty, so an absent parameter fails the equality checks
    // below instead of throwing.
    auto param = [&](const char* name) {
        auto it = fake.authorizeQuery.find(name);
        return it == fake.authorizeQuery.end() ? std::string() : it->second;
    };
    EXPECT_EQ(param("response_type"), "code");
    EXPECT_EQ(param("client_id"), fake.clientId);
    EXPECT_EQ(param("code_challenge_method"), "S256");
    // A SHA-256 digest is 32 bytes, which is 43 characters in unpadded base64url.
    EXPECT_EQ(param("code_challenge").size(), 43u);
    EXPECT_GE(param("state").size(), 32u);
    EXPECT_TRUE(param("redirect_uri").starts_with("http://127.0.0.1:"));
    // A public client using PKCE must not put a client secret in the browser's URL.
    EXPECT_EQ(fake.authorizeQuery.count("client_secret"), 0u);
}

TEST(OAuthLogin, RefusedReturnsStoreNoToken)
{
    struct Case {
        const char* name;
        FakeOAuthProvider::Return answer;
        bool tamperVerifier;
        int code;
    };
    // Each case must end in a single failed completion with its error code, an empty token and
    // nothing in the store.
    const Case cases[] = {
        { "state of another login", FakeOAuthProvider::Return::WrongState, false, kOAuthErrorStateMismatch },
        { "verifier that does not match", FakeOAuthProvider::Return::Code, true, kOAuthErrorTokenRefused },
        { "user refused", FakeOAuthProvider::Return::Denied, false, kOAuthErrorDenied },
    };
    for (const Case& c : cases) {
        FakeOAuthProvider fake;
        fake.answer = c.answer;
        if (c.tamperVerifier)
            fake.forcedChallenge = PKCE::challenge("some-other-verifier");
        auto store = std::make_shared<MemoryTokenStore>();
        const LoginRun run = runLogin(fake, store);
        EXPECT_EQ(run.completions, 1) << c.name;
        EXPECT_FALSE(run.ok) << c.name;
        EXPECT_EQ(run.error.domain, kOAuthErrorDomain) << c.name;
        EXPECT_EQ(run.error.code, c.code) << c.name << ": " << run.error.description;
        EXPECT_FALSE(store->lookup("TestAccount")) << c.name;
        EXPECT_TRUE(run.token.accessToken.empty()) << c.name;
        // A forged state never reaches the token endpoint.
        if (c.answer != FakeOAuthProvider::Return::Code) {
            EXPECT_EQ(fake.tokenRequests.load(), 0) << c.name;
        }
    }
}

TEST(OAuthLogin, TimesOutAndCancelsOnce)
{
    FakeOAuthProvider fake;
    auto store = std::make_shared<MemoryTokenStore>();
    // A 300 ms timeout with no browser attached leaves no redirect, so the login ends with
    // kURLErrorTimedOut.
    const LoginRun timedOut = runLogin(fake, store, std::chrono::milliseconds(300), false);
    EXPECT_EQ(timedOut.completions, 1);
    EXPECT_EQ(timedOut.error.code, kURLErrorTimedOut);

    int completions = 0;
    Error error;
    auto desktop = std::make_shared<RecordingDesktopServices>();
    auto login = OAuthLogin::start(fake.provider(),
        [&](bool, OAuthToken, Error e) {
            ++completions;
            error = e;
        },
        { std::chrono::seconds(30), store, desktop });
    // Cancelling twice must still give a single completion, carrying kURLErrorCancelled.
    login->cancel();
    login->cancel();
    // use_count() == 1 waits until this variable is the login's only owner left, after the
    // completion.
    MainRunLoop::main().runUntil([&] { return completions > 0 && login.use_count() == 1; }, 10);
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(error.code, kURLErrorCancelled);

    // A browser that cannot be started fails the login at once.
    desktop->succeeds = false;
    completions = 0;
    // The callback adds 100 on success and 1 on failure, so a total of exactly 1 means one failed
    // completion and no success; the returned login is not kept.
    OAuthLogin::start(fake.provider(), [&](bool ok, OAuthToken, Error) { completions += ok ? 100 : 1; },
        { std::chrono::seconds(30), store, desktop });
    MainRunLoop::main().runUntil([&] { return completions > 0; }, 10);
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(store->lookup("TestAccount"));
}

TEST(OAuthLogin, RefreshesAndKeepsTheRefreshToken)
{
    FakeOAuthProvider fake;
    MemoryTokenStore store;
    OAuthToken current;
    current.accessToken = "old";
    current.refreshToken = fake.refreshToken;
    OAuthToken refreshed;
    Error error;
    // refresh reports success as a bool, writes the new token into refreshed and saves it in
    // store.
    ASSERT_TRUE(OAuthLogin::refresh(fake.provider(), current, refreshed, store, &error)) << error.description;
    EXPECT_EQ(refreshed.accessToken, fake.accessToken);
    EXPECT_EQ(OAuthToken::load(store, "TestAccount")->accessToken, fake.accessToken);

    // The fake refuses any refresh token other than its own, which is reported as
    // kOAuthErrorTokenRefused.
    current.refreshToken = "revoked";
    EXPECT_FALSE(OAuthLogin::refresh(fake.provider(), current, refreshed, store, &error));
    EXPECT_EQ(error.code, kOAuthErrorTokenRefused);
}

TEST(OAuthToken, ReadsTokenAnswersAndStoredForms)
{
    Error error;
    auto token = OAuthToken::fromTokenResponse(
        R"({"access_token":"a","expires_in":10,"token_type":"bearer","scope":"s"})", 1000, &error);
    ASSERT_TRUE(token);
    // expiresAt is the given time plus expires_in: 1000 + 10 = 1010.
    EXPECT_EQ(token->expiresAt, 1010);
    // Expiry at 1010 falls within 20 seconds of 1000, so the token counts as expiring.
    EXPECT_TRUE(token->expiresWithin(20, 1000));
    auto back = OAuthToken::fromJSON(token->toJSON());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accessToken, "a");
    EXPECT_EQ(back->scope, "s");
    // Empty text, a non-object, an empty or non-string access_token, truncated JSON and an error
    // object are each rejected, and fromJSON refuses the same inputs.
    for (const char* bad : { "", "[]", R"({"access_token":""})", R"({"access_token":5})", "{", R"({"error":"x"})" }) {
        EXPECT_FALSE(OAuthToken::fromTokenResponse(bad, 0, &error)) << bad;
        EXPECT_EQ(error.code, kOAuthErrorBadTokenResponse);
        EXPECT_FALSE(OAuthToken::fromJSON(bad)) << bad;
    }
}

TEST(LoopbackRedirectListener, AnswersOnlyItsOwnPathAndParsesOnlyGETRequests)
{
    LoopbackRedirectListener listener;
    ASSERT_TRUE(listener.open("/callback"));
    const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
    EXPECT_EQ(listener.redirectURI(), base + "/callback");
    // The thread plays the browser: another path gets 404, and the callback gets 200 with a page
    // that does not echo the query's raw markup.
    std::thread browser([&] {
        HTTPResponse response;
        HTTPRequest favicon;
        favicon.url = base + "/favicon.ico";
        HTTPClient::perform(favicon, response);
        EXPECT_EQ(response.status, 404);
        HTTPRequest ret;
        // The percent escape and the '+' decode to '/' and a space, as the expected fields show.
        ret.url = base + "/callback?code=a%2Fb&state=s+1&x=<script>";
        HTTPClient::perform(ret, response);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.find("<script>"), std::string::npos);
    });
    HTTPFields query;
    Error error;
    // Blocks until a request to the callback path arrives or 30 seconds pass; the favicon request
    // does not end the wait.
    ASSERT_TRUE(listener.waitForRedirect(query, std::chrono::seconds(30), &error)) << error.description;
    browser.join();
    EXPECT_EQ(query, (HTTPFields { { "code", "a/b" }, { "state", "s 1" }, { "x", "<script>" } }));

    struct Case {
        const char* head;
        bool parsed;
    };
    // Only a GET whose target is a plain path with no control bytes, on HTTP/1.0 or HTTP/1.1, is
    // parsed; an absolute URL, another method, another version, a missing version or empty input
    // are not.
    const Case cases[] = {
        { "GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", true },
        { "GET /callback HTTP/1.0\n\n", true },
        { "POST /callback?code=1 HTTP/1.1\r\n\r\n", false },
        { "GET http://evil/callback?code=1 HTTP/1.1\r\n\r\n", false },
        { "GET /call\x01"
          "back HTTP/1.1\r\n\r\n",
            false },
        { "GET /callback HTTP/2\r\n\r\n", false },
        { "GET /callback\r\n\r\n", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoopbackRedirectListener::parseRequestHead(c.head).has_value(), c.parsed) << c.head;
    // The fragment is dropped from the parsed path.
    EXPECT_EQ(
        LoopbackRedirectListener::parseRequestHead("GET /callback?code=1#frag HTTP/1.1\r\n\r\n")->path, "/callback");
}

TEST(TokenStore, MemoryStoreKeepsRemovesAndIsChosenWithoutASecretService)
{
    MemoryTokenStore store;
    EXPECT_FALSE(store.lookup("a"));
    EXPECT_TRUE(store.store("a", "one"));
    EXPECT_TRUE(store.store("a", "two"));
    EXPECT_EQ(store.lookup("a"), "two");
    EXPECT_TRUE(store.remove("a"));
    // Removing a key that is already gone still reports success.
    EXPECT_TRUE(store.remove("a"));
    EXPECT_FALSE(store.lookup("a"));

    // The address is saved for restoring; without it no Secret Service can be reached, so shared()
    // must choose a store that does not persist and connect() must fail.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = bus ? bus : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Clearing the shared store makes shared() choose again under the changed environment; the
    // second clear keeps that choice from reaching later tests.
    TokenStore::setShared(nullptr);
    EXPECT_FALSE(TokenStore::shared()->isPersistent());
    EXPECT_FALSE(SecretServiceTokenStore::connect());
    TokenStore::setShared(nullptr);
    if (bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

// Only where a keyring daemon answers (a desktop session); CI has none.
TEST(TokenStore, SecretServiceRoundTrip)
{
    Error error;
    auto store = SecretServiceTokenStore::connect(&error);
    if (!store)
        GTEST_SKIP() << "no Secret Service: " << error.description;
    // A random suffix from makeState keeps runs from colliding with each other or with existing
    // entries.
    const std::string account = "Tessaro2Test-" + PKCE::makeState();
    ASSERT_TRUE(store->store(account, "secret value", &error)) << error.description;
    EXPECT_EQ(store->lookup(account), "secret value");
    EXPECT_TRUE(store->remove(account, &error));
    EXPECT_FALSE(store->lookup(account));
}
