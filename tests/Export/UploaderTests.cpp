/*
 * Tests the service uploaders and the sign-in service against a local fake OAuth provider. Each
 * test adds its own routes to that provider's HTTP server and points the services' URLs at it
 * through UserDefaults. A RecordingDelegate counts completions and progress, and MainRunLoop is
 * run until a completion arrives. The tests share three pieces of state: the standard
 * UserDefaults, the SoundCloudService singleton and the main run loop. Settings, token store and
 * desktop services must be in place before upload() or login() is called, because those calls read
 * them.
 */
#include "AtomicFile.h"
#include "LoopbackServer.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "Uploader.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using TestSupport::FakeOAuthProvider;

namespace {

// Counts completions so the tests can require exactly one. error keeps the last completion's
// error, and progress keeps each (delivered, total) pair in order.
struct RecordingDelegate : UploaderDelegate {
    int ends = 0;
    std::optional<Error> error;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    void uploaderDidEndUploadingWithError(Uploader*, std::optional<Error> e) override
    {
        ++ends;
        error = std::move(e);
    }
    void uploaderHasDeliveredByteCount(Uploader*, uint64_t delivered, uint64_t total) override
    {
        progress.emplace_back(delivered, total);
    }
};

// Builds 2 MiB (2 << 20 bytes) of a pattern that changes along the file, truncated to char.
// Example: i = 512 gives 512 ^ 1 = 513, which becomes byte 1. A chunk that is dropped, repeated or
// reordered makes the received body differ.
std::string videoBytes()
{
    std::string bytes(2 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i ^ (i >> 9));
    return bytes;
}

// Waits up to 60 s for the first completion. It then runs another 0.2 s with a condition that
// never holds, so a late second completion or progress call is still counted.
void runUntilEnded(const RecordingDelegate& delegate)
{
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return delegate.ends > 0; }, 60));
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
}

// Delivered counts must rise strictly and end at the total. The ASSERT returns early from this
// void helper on an empty list.
void expectMonotonicToTheTotal(const std::vector<std::pair<uint64_t, uint64_t>>& progress)
{
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back().first, progress.back().second);
}

// Starts a YouTube upload of `file` with a store of its own, its browser following the
// fake's sign-in; `desktop` is where the browser was asked to go.
std::shared_ptr<YouTubeUploader> startYouTubeUpload(const fs::path& file, FakeOAuthProvider& auth,
    const std::shared_ptr<TokenStore>& store, RecordingDelegate& delegate,
    std::shared_ptr<RecordingDesktopServices>& desktop)
{
    // The fresh desktop is handed back through the reference so the caller can wait on its
    // recorded calls. Its URL handler plays the browser completing the fake's sign-in.
    desktop = std::make_shared<RecordingDesktopServices>();
    desktop->setURLHandler(auth.browser());
    auto uploader = YouTubeUploader::create(file);
    uploader->setDelegate(&delegate);
    uploader->setTokenStore(store);
    uploader->setDesktopServices(desktop);
    uploader->upload();
    return uploader;
}

// Removes every key it set from the standard UserDefaults when it is destroyed, so URLs pointing
// at one test's fake do not reach the next test.
class Settings {
public:
    ~Settings()
    {
        for (const std::string& key : m_keys)
            UserDefaults::standard().removeObject(key);
    }
    void set(const std::string& key, const std::string& value)
    {
        UserDefaults::standard().setString(key, value);
        m_keys.push_back(key);
    }

private:
    std::vector<std::string> m_keys;
};

} // namespace

TEST(YouTubeUploader, SignsInThenUploadsResumablyWithTheVideosJSON)
{
    FakeOAuthProvider auth;
    const std::string video = videoBytes();
    std::mutex mutex;
    std::map<std::string, std::string> initiation;
    nlohmann::json resource;
    std::string received, putAuthorization;
    // Records the resumable initiation's query, headers and JSON body. It answers with a Location
    // on the same fake, which the uploader then PUTs the bytes to.
    auth.server().server().Post(
        "/upload/youtube/v3/videos", [&](const httplib::Request& request, httplib::Response& response) {
            // Handlers run on server threads while the test thread reads these values, so both
            // sides take the mutex.
            std::lock_guard lock(mutex);
            initiation = { { "uploadType", request.get_param_value("uploadType") },
                { "part", request.get_param_value("part") },
                { "authorization", request.get_header_value("Authorization") },
                { "type", request.get_header_value("X-Upload-Content-Type") },
                { "length", request.get_header_value("X-Upload-Content-Length") } };
            resource = nlohmann::json::parse(request.body);
            response.set_header("Location", auth.url("/upload/session/1?upload_id=xyz"));
        });
    auth.server().server().Put("/upload/session/1", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        received = request.body;
        putAuthorization = request.get_header_value("Authorization");
        // A 201 with the video's id ends the upload as a success.
        response.status = 201;
        response.set_content(R"({"id":"v1"})", "application/json");
    });
    Settings settings;
    settings.set("YouTubeAuthorizeURL", auth.url("/authorize"));
    settings.set("YouTubeTokenURL", auth.url("/token"));
    settings.set("YouTubeUploadURL", auth.url("/upload/youtube/v3/videos"));
    settings.set("YouTubeClientID", auth.clientId);
    settings.set("YouTubeClientSecret", auth.clientSecret);

    const fs::path file = TestSupport::home() / "share.mp4";
    ASSERT_TRUE(writeFileAtomically(file, video));
    auto store = std::make_shared<MemoryTokenStore>();
    auto desktop = std::make_shared<RecordingDesktopServices>();
    desktop->setURLHandler(auth.browser());
    std::vector<std::string> notifications;
    // An empty name observes every notification; only those starting with "Uploader." are kept.
    auto token = NotificationCenter::defaultCenter().addObserver("", nullptr, [&](const Notification& n) {
        if (n.name.starts_with("Uploader."))
            notifications.push_back(n.name);
    });

    auto uploader = YouTubeUploader::create(file);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->setTitle("Demo \"Song\"");
    uploader->setTokenStore(store);
    uploader->setDesktopServices(desktop);
    uploader->upload();
    runUntilEnded(delegate);
    // Removed before the checks, because the callback captures the local vector.
    NotificationCenter::defaultCenter().removeObserver(token);

    EXPECT_EQ(delegate.ends, 1);
    EXPECT_FALSE(delegate.error) << delegate.error->description;
    std::lock_guard lock(mutex);
    EXPECT_EQ(initiation["uploadType"], "resumable");
    EXPECT_EQ(initiation["part"], "snippet,status");
    EXPECT_EQ(initiation["authorization"], "Bearer " + auth.accessToken);
    EXPECT_EQ(initiation["type"], "video/mp4");
    EXPECT_EQ(initiation["length"], std::to_string(video.size()));
    EXPECT_EQ(resource["snippet"]["title"], "Demo \"Song\"");
    EXPECT_EQ(resource["snippet"]["description"],
        "Recorded & Uploaded using Tessaro2 for the Linux desktop. " + uploadSetting("ShareStoreLink")
            + " - Download Tessaro2 Now.");
    EXPECT_EQ(resource["snippet"]["categoryId"], "10");
    EXPECT_EQ(resource["snippet"]["tags"][0], "hip hop");
    EXPECT_EQ(resource["status"]["privacyStatus"], "public");
    // Compared with == inside EXPECT_TRUE, so a failure does not print both 2 MiB strings.
    EXPECT_TRUE(received == video);
    EXPECT_EQ(putAuthorization, "Bearer " + auth.accessToken);
    expectMonotonicToTheTotal(delegate.progress);
    EXPECT_EQ(delegate.progress.back().second, video.size());
    EXPECT_EQ(notifications, (std::vector<std::string> { "Uploader.didStart", "Uploader.didEnd" }));
    EXPECT_TRUE(OAuthToken::load(*store, "YouTubeAuthorization"));
    // Extensions match without regard to case; an unknown one falls back to video/quicktime.
    EXPECT_EQ(YouTubeUploader::mimeTypeForFile("a.MP4"), "video/mp4");
    EXPECT_EQ(YouTubeUploader::mimeTypeForFile("a.xyz"), "video/quicktime");
}

TEST(YouTubeUploader, EveryFailureReachesTheDelegateOnce)
{
    FakeOAuthProvider auth;
    // Atomic, because the server thread reads it in the handler.
    std::atomic<int> status { 401 };
    // Every upload initiation gets 401, so any case whose sign-in succeeds fails at the upload.
    auth.server().server().Post(
        "/upload", [&](const httplib::Request&, httplib::Response& response) { response.status = status.load(); });
    Settings settings;
    settings.set("YouTubeAuthorizeURL", auth.url("/authorize"));
    settings.set("YouTubeTokenURL", auth.url("/token"));
    settings.set("YouTubeUploadURL", auth.url("/upload"));
    settings.set("YouTubeClientID", auth.clientId);
    settings.set("YouTubeClientSecret", auth.clientSecret);
    const fs::path file = TestSupport::home() / "share.mp4";
    ASSERT_TRUE(writeFileAtomically(file, "video"));

    struct Case {
        const char* name;
        FakeOAuthProvider::Return answer;
        bool cancel;
    };
    // Each case gets a new store and delegate, and the same uploaded file.
    for (const Case& c : { Case { "refused upload (401)", FakeOAuthProvider::Return::Code, false },
             Case { "sign-in refused", FakeOAuthProvider::Return::Denied, false },
             Case { "cancelled while signing in", FakeOAuthProvider::Return::Nothing, true } }) {
        auth.answer = c.answer;
        auto store = std::make_shared<MemoryTokenStore>();
        std::shared_ptr<RecordingDesktopServices> desktop;
        RecordingDelegate delegate;
        auto uploader = startYouTubeUpload(file, auth, store, delegate, desktop);
        if (c.cancel) {
            // Waits until the browser has been asked to open, so the cancel lands during the
            // sign-in rather than before it starts.
            MainRunLoop::main().runUntil([&] { return !desktop->calls().empty(); }, 30);
            uploader->cancel();
        }
        runUntilEnded(delegate);
        EXPECT_EQ(delegate.ends, 1) << c.name;
        ASSERT_TRUE(delegate.error) << c.name;
        if (c.cancel) {
            EXPECT_EQ(delegate.error->description, "Cancel by User");
        }
        // After the service refuses the upload with 401, the token it was sent with must be gone
        // from the store.
        if (c.answer == FakeOAuthProvider::Return::Code) {
            EXPECT_FALSE(store->lookup("YouTubeAuthorization")) << "a refused token is forgotten";
        }
    }

    // Not set up: a clear error, no browser.
    UserDefaults::standard().setString("YouTubeClientID", "");
    // No desktop services are set here; the missing client ID must end the upload before any
    // browser would be needed.
    auto uploader = YouTubeUploader::create(file);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->upload();
    runUntilEnded(delegate);
    ASSERT_TRUE(delegate.error);
    EXPECT_NE(delegate.error->description.find("YouTube client ID"), std::string::npos) << delegate.error->description;
}

// An expired token that a refresh would renew.
OAuthToken expiredToken(const FakeOAuthProvider& auth)
{
    // By the Case comment below, expiresAt 1 counts as expired and 0 as a token kept as is. The
    // refresh token is the one the fake accepts.
    OAuthToken token;
    token.accessToken = "old-" + auth.accessToken;
    token.refreshToken = auth.refreshToken;
    token.expiresAt = 1;
    return token;
}

// Wherever a redirect or the upload's answer points, the refresh token, the sign-in's
// code and secret and the access token go only to the service's own hosts.
TEST(YouTubeUploader, SendsNoCredentialToAnotherHost)
{
    // Records any request it receives; the last line requires it received none.
    TestSupport::OtherHost other;
    FakeOAuthProvider auth;
    // 307 keeps the method and body, so following these redirects would resend the request with
    // its credentials to the other host.
    TestSupport::redirect(auth.server().server(), "/token-moved", 307, other.url("/token"));
    TestSupport::redirect(auth.server().server(), "/upload-moved", 307, other.url("/upload"));
    // Answers the upload start with a Location on the other host, where the uploader would send
    // the bearer token next.
    auth.server().server().Post("/upload-elsewhere", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Location", other.url("/upload/session/1"));
    });
    const fs::path file = TestSupport::home() / "share.mp4";
    ASSERT_TRUE(writeFileAtomically(file, "video"));

    struct Case {
        const char* name;
        const char* tokenPath;
        const char* uploadPath;
        bool kept; // a fresh token is kept, else an expired one that needs a refresh
    };
    const Case cases[] = {
        { "refresh redirected", "/token-moved", "/upload", false },
        { "upload start redirected", "/token", "/upload-moved", true },
        { "upload answered with another host", "/token", "/upload-elsewhere", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.set("YouTubeAuthorizeURL", auth.url("/authorize"));
        settings.set("YouTubeTokenURL", auth.url(c.tokenPath));
        settings.set("YouTubeUploadURL", auth.url(c.uploadPath));
        settings.set("YouTubeClientID", auth.clientId);
        settings.set("YouTubeClientSecret", auth.clientSecret);
        auto store = std::make_shared<MemoryTokenStore>();
        OAuthToken token = expiredToken(auth);
        // A token that is kept as is skips the refresh, so the request to the upload path is the
        // one carrying the credential.
        if (c.kept)
            token.expiresAt = 0;
        store->store("YouTubeAuthorization", token.toJSON());
        std::shared_ptr<RecordingDesktopServices> desktop;
        RecordingDelegate delegate;
        auto uploader = startYouTubeUpload(file, auth, store, delegate, desktop);
        runUntilEnded(delegate);
        EXPECT_EQ(delegate.ends, 1);
        EXPECT_TRUE(delegate.error);
        const std::optional<OAuthToken> left = OAuthToken::load(*store, "YouTubeAuthorization");
        // A removed token passes; a kept one must not hold an access token from the other host.
        EXPECT_TRUE(!left || left->accessToken != "from-the-other-host");
    }
    // front() is reached only when the check fails, that is when the list holds something.
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();
}

// The service is a process-wide singleton. SetUp resets it and attaches this test's store and
// desktop. TearDown detaches them, since both are destroyed with the fixture. The fake clock
// starts at 0 so timeouts move only when a test advances it.
class SoundCloudServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.set("SoundCloudAuthorizeURL", auth.url("/authorize"));
        settings.set("SoundCloudTokenURL", auth.url("/token"));
        settings.set("SoundCloudClientID", auth.clientId);
        settings.set("SoundCloudClientSecret", auth.clientSecret);
        SoundCloudService::sharedService().resetForTesting();
        SoundCloudService::sharedService().setTokenStore(store);
        SoundCloudService::sharedService().setDesktopServices(desktop);
        MainRunLoop::main().useFakeClock(0);
    }
    void TearDown() override
    {
        SoundCloudService::sharedService().resetForTesting();
        SoundCloudService::sharedService().setTokenStore(nullptr);
        SoundCloudService::sharedService().setDesktopServices(nullptr);
        MainRunLoop::main().resetForTesting();
    }
    // Runs the real-time work (the sign-in's threads) without moving the fake clock.
    void settle(const std::function<bool()>& done) { MainRunLoop::main().runUntil(done, 30); }

    FakeOAuthProvider auth;
    Settings settings;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<RecordingDesktopServices> desktop = std::make_shared<RecordingDesktopServices>();
};

TEST_F(SoundCloudServiceTest, OneLoginAtATimeEachFailedOnlyByItsOwnCheck)
{
    SoundCloudService& service = SoundCloudService::sharedService();
    std::vector<std::string> results;
    desktop->setURLHandler(auth.browser());
    // login returns true when it starts a sign-in. The overlapping call returns false and its
    // callback never runs.
    ASSERT_TRUE(service.login([&](bool ok, const Error&) { results.push_back(ok ? "A yes" : "A no"); }));
    EXPECT_FALSE(service.login([&](bool, const Error&) { results.push_back("overlapping"); }));
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<std::string> { "A yes" });
    EXPECT_TRUE(OAuthToken::load(*store, SoundCloudService::kTokenAccount));

    // B starts 30 s later and is still waiting for its browser when A's check fires.
    store->remove(SoundCloudService::kTokenAccount);
    // With no URL handler, B's browser is asked to open but never completes the sign-in.
    desktop->setURLHandler(nullptr);
    MainRunLoop::main().advance(30);
    ASSERT_TRUE(service.login([&](bool ok, const Error&) { results.push_back(ok ? "B yes" : "B no"); }));
    // Two recorded calls means B has reached its browser, after A's.
    settle([&] { return desktop->calls().size() == 2; });
    // The clock is now at 61 s, past A's check, and B (started at 30 s) must still wait. B fails
    // by 91 s, so a sign-in's limit lies between 31 and 61 s.
    MainRunLoop::main().advance(31);
    EXPECT_EQ(results, std::vector<std::string> { "A yes" }) << "A's check must not fail B";
    EXPECT_TRUE(service.isLoginPending());
    MainRunLoop::main().advance(30);
    EXPECT_EQ(results, (std::vector<std::string> { "A yes", "B no" }));
    EXPECT_FALSE(service.isLoginPending());
    // Later timers and 0.3 s of real work must bring no further result.
    MainRunLoop::main().advance(120);
    MainRunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(SoundCloudServiceTest, UploadsTheTrackFormWithQuotedTags)
{
    std::mutex mutex;
    httplib::MultipartFormDataMap parts;
    std::string authorization;
    // Keeps the multipart parts and the Authorization header of the track upload.
    auth.server().server().Post("/tracks", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        parts = request.files;
        authorization = request.get_header_value("Authorization");
        response.status = 201;
    });
    // An empty path makes the API base the fake's root, so the upload posts to /tracks.
    settings.set("SoundCloudAPIURL", auth.url(""));
    // Only an access token is stored, with no expiry set, so it is used as is.
    OAuthToken token;
    token.accessToken = "sc-token";
    store->store(SoundCloudService::kTokenAccount, token.toJSON());
    const std::string mp3(300000, 'm');
    const fs::path file = TestSupport::home() / "render-tmp";
    ASSERT_TRUE(writeFileAtomically(file, mp3));
    const fs::path cover = TestSupport::home() / "CoverImage.png";
    ASSERT_TRUE(writeFileAtomically(cover, "\x89PNG"));

    auto uploader = SoundCloudUploader::create(file);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->setTokenStore(store);
    // An empty title is sent as "Unnamed".
    uploader->setTitle("");
    // Setting the cover image adds a track[artwork_data] part.
    uploader->coverImage = cover;
    uploader->upload();
    runUntilEnded(delegate);
    EXPECT_EQ(delegate.ends, 1);
    EXPECT_FALSE(delegate.error);
    {
        std::lock_guard lock(mutex);
        auto field = [&](const char* name) {
            auto it = parts.find(name);
            return it == parts.end() ? std::string("<missing>") : it->second.content;
        };
        EXPECT_EQ(authorization, "OAuth sc-token");
        EXPECT_EQ(field("track[title]"), "Unnamed");
        EXPECT_EQ(field("track[sharing]"), "public");
        // The tag holding a space is sent quoted; the others are separated by spaces.
        EXPECT_EQ(field("track[tag_list]"), "\"hip hop\" vornak drumlet linux multitrack recorder sequencer tessaro2");
        EXPECT_TRUE(field("track[asset_data]") == mp3);
        EXPECT_EQ(parts.find("track[asset_data]")->second.content_type, "audio/mpeg");
        EXPECT_EQ(field("track[artwork_data]"), "\x89PNG");
        parts.clear();
    }
    expectMonotonicToTheTotal(delegate.progress);

    // Signed out: the upload ends with the login error, nothing is sent.
    store->remove(SoundCloudService::kTokenAccount);
    auto again = SoundCloudUploader::create(file);
    RecordingDelegate second;
    again->setDelegate(&second);
    again->setTokenStore(store);
    again->upload();
    runUntilEnded(second);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code, -51);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(parts.empty());
}

TEST_F(SoundCloudServiceTest, SendsNoCredentialToAnotherHost)
{
    TestSupport::OtherHost other;
    // One redirect each for the token endpoint (308) and the track upload (307), both to the other
    // host.
    TestSupport::redirect(auth.server().server(), "/token-moved", 308, other.url("/token"));
    TestSupport::redirect(auth.server().server(), "/moved/tracks", 307, other.url("/tracks"));

    // The refresh of an expired token: its failure says nothing about the grant, so the
    // sign-in is kept.
    settings.set("SoundCloudTokenURL", auth.url("/token-moved"));
    // The stored token is expired, so login tries a refresh against the redirecting token URL
    // before any browser.
    store->store(SoundCloudService::kTokenAccount, expiredToken(auth).toJSON());
    desktop->setURLHandler(auth.browser());
    std::optional<bool> signedIn;
    ASSERT_TRUE(SoundCloudService::sharedService().login([&](bool ok, const Error&) { signedIn = ok; }));
    settle([&] { return signedIn.has_value(); });
    EXPECT_EQ(signedIn, std::optional<bool>(false));
    EXPECT_TRUE(store->lookup(SoundCloudService::kTokenAccount));

    // A new sign-in's code exchange.
    store->remove(SoundCloudService::kTokenAccount);
    signedIn.reset();
    ASSERT_TRUE(SoundCloudService::sharedService().login([&](bool ok, const Error&) { signedIn = ok; }));
    settle([&] { return signedIn.has_value(); });
    EXPECT_EQ(signedIn, std::optional<bool>(false));
    EXPECT_FALSE(store->lookup(SoundCloudService::kTokenAccount));

    // The upload.
    settings.set("SoundCloudAPIURL", auth.url("/moved"));
    OAuthToken token;
    token.accessToken = "sc-token";
    store->store(SoundCloudService::kTokenAccount, token.toJSON());
    const fs::path file = TestSupport::home() / "render-tmp";
    ASSERT_TRUE(writeFileAtomically(file, std::string(1000, 'm')));
    auto uploader = SoundCloudUploader::create(file);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->setTokenStore(store);
    uploader->upload();
    runUntilEnded(delegate);
    ASSERT_TRUE(delegate.error);
    EXPECT_EQ(delegate.error->code, kURLErrorRedirectToOtherOrigin) << delegate.error->description;
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();
}

// A stored sign-in goes only when the service says it is no longer good (401, or 400
// "invalid_grant"); offline, a server error or another 400 keep it and say why, and no
// new sign-in is started for them.
TEST_F(SoundCloudServiceTest, AnExpiredSignInIsForgottenOnlyWhenTheServiceRefusesIt)
{
    // Starting and then stopping a server gives a URL on which nothing answers.
    TestSupport::LoopbackServer gone;
    gone.start();
    const std::string unreachable = gone.url("/token");
    gone.stop();
    struct Case {
        const char* name;
        int status; // 0: the token endpoint cannot be reached
        const char* body;
        bool forgotten;
    };
    const Case cases[] = {
        { "dropped connection", 0, "", false },
        { "server error", 500, "<html>oops</html>", false },
        { "unavailable", 503, "", false },
        { "another 400", 400, R"({"error":"invalid_request"})", false },
        { "revoked grant", 400, R"({"error":"invalid_grant"})", true },
        { "401", 401, R"({"error":"invalid_client"})", true },
    };
    OAuthToken expired;
    expired.accessToken = "stale";
    expired.refreshToken = auth.refreshToken;
    expired.expiresAt = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Case 0 uses the unreachable URL. The others reach the fake, which answers the refresh
        // with the given status and body.
        settings.set("SoundCloudTokenURL", c.status ? auth.url("/token") : unreachable);
        auth.tokenStatus = c.status;
        auth.tokenBody = c.body;
        store->store(SoundCloudService::kTokenAccount, expired.toJSON());

        Error error;
        // currentToken tries the refresh and fails in every case. The error is left empty exactly
        // where the sign-in is forgotten.
        EXPECT_FALSE(SoundCloudService::sharedService().currentToken(&error));
        EXPECT_EQ(store->lookup(SoundCloudService::kTokenAccount).has_value(), !c.forgotten);
        EXPECT_EQ(error.description.empty(), c.forgotten) << error.description;

        // Sharing with a kept sign-in reports the failure and opens no browser.
        if (!c.forgotten) {
            const size_t browsed = desktop->calls().size();
            std::vector<bool> results;
            // With the sign-in kept, login reports false without asking the desktop for a browser.
            ASSERT_TRUE(
                SoundCloudService::sharedService().login([&](bool ok, const Error&) { results.push_back(ok); }));
            settle([&] { return !results.empty(); });
            EXPECT_EQ(results, std::vector<bool> { false });
            EXPECT_EQ(desktop->calls().size(), browsed);
            EXPECT_TRUE(store->lookup(SoundCloudService::kTokenAccount));
        }
    }
    // Answered: renewed and kept.
    store->store(SoundCloudService::kTokenAccount, expired.toJSON());
    // With tokenStatus 0 and a reachable URL, the fake answers the refresh normally, as the
    // renewed token shows.
    auth.tokenStatus = 0;
    settings.set("SoundCloudTokenURL", auth.url("/token"));
    auto renewed = SoundCloudService::sharedService().currentToken();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->accessToken, auth.accessToken);
}

TEST(FacebookUploader, SavesTheVideoUnderANewNameAndOpensTheShareFlow)
{
    const fs::path videos = FacebookUploader::videosFolder();
    fs::create_directories(videos);
    // Takes the plain name, so the saved copy must become "Demo 2.mp4" and leave this file as it
    // was.
    ASSERT_TRUE(writeFileAtomically(videos / "Demo.mp4", "someone else's"));
    const fs::path file = TestSupport::home() / "share.mp4";
    ASSERT_TRUE(writeFileAtomically(file, "the video"));
    auto desktop = std::make_shared<RecordingDesktopServices>();
    auto uploader = FacebookUploader::create(file);
    RecordingDelegate delegate;
    uploader->setDelegate(&delegate);
    uploader->setDesktopServices(desktop);
    uploader->setTitle("Demo");
    uploader->upload();
    // upload() returns before the completion, which arrives through the run loop.
    EXPECT_EQ(delegate.ends, 0) << "not done before the desktop took the share page";
    runUntilEnded(delegate);
    EXPECT_EQ(delegate.ends, 1);
    EXPECT_FALSE(delegate.error);
    EXPECT_EQ(uploader->savedVideo(), videos / "Demo 2.mp4");
    std::string contents;
    ASSERT_TRUE(readWholeFile(videos / "Demo.mp4", contents));
    EXPECT_EQ(contents, "someone else's");
    ASSERT_TRUE(readWholeFile(videos / "Demo 2.mp4", contents));
    EXPECT_EQ(contents, "the video");
    const auto calls = desktop->calls();
    // The saved file is revealed first, then the share page is opened.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, RecordingDesktopServices::Kind::RevealFile);
    EXPECT_EQ(calls[1].kind, RecordingDesktopServices::Kind::OpenURL);
    EXPECT_NE(uploader->completionMessage().find("Demo 2.mp4"), std::string::npos);

    // No browser could be started (xdg-open's status 3): a failure, never "complete".
    desktop->desktopTakesIt = false;
    auto unopened = FacebookUploader::create(file);
    RecordingDelegate refused;
    ASSERT_TRUE(writeFileAtomically(file, "the video"));
    unopened->setDelegate(&refused);
    unopened->setDesktopServices(desktop);
    unopened->setTitle("Demo");
    unopened->upload();
    runUntilEnded(refused);
    EXPECT_EQ(refused.ends, 1);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->description.find("browser could not be started"), std::string::npos);
    EXPECT_NE(refused.error->description.find("Demo 3.mp4"), std::string::npos) << "where the video is kept";
    desktop->desktopTakesIt = true;

    auto missing = FacebookUploader::create(TestSupport::home() / "gone.mp4");
    RecordingDelegate failed;
    missing->setDelegate(&failed);
    missing->setDesktopServices(desktop);
    missing->upload();
    // A missing source ends the upload within upload() itself, before the run loop runs.
    EXPECT_EQ(failed.ends, 1);
    EXPECT_TRUE(failed.error);
}
