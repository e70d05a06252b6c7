#include "SessionsTestSupport.h"

#include "KRAudioSegment.h"
#include "KRDocumentsImportController.h"
#include "KRDropboxImportController.h"
#include "KRDropboxSession.h"
#include "KRImportViewController.h"
#include "KRMusicLibrary.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRiPodLibraryImportController.h"
#include "LoopbackServer.h"
#include "RawHTTPServer.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "TokenStore.h"
#include "UserDefaults.h"
#include "VNDiskSpace.h"
#include "VNNavigationController.h"
#include "VNTemporaryFileURL.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using TestSupport::FakeOAuthProvider;
using TestSupport::LoopbackServer;

// Dropbox on the loopback: the fake sign-in (authorize and token, checking the PKCE
// verifier) and a fake API for list_folder, its continue pages and the revocation.
class KRDropboxTest : public SessionsTest {
protected:
    void SetUp() override
    {
        SessionsTest::SetUp();
        store = std::make_shared<MemoryTokenStore>();
        TokenStore::setShared(store);
        desktop = std::make_shared<RecordingDesktopServices>();
        desktop->setURLHandler(auth.browser());
        KRDropboxImportController::setDesktopServices(desktop);
        api.server().Post("/2/files/list_folder", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response))
                return;
            if (failWith) {
                response.status = failWith;
                response.set_content("{\"error_summary\":\"internal\"}", "application/json");
                return;
            }
            const std::string folder = nlohmann::json::parse(request.body).value("path", "");
            if (folder == "/loops") {
                response.set_content(R"({"entries":[{".tag":"file","name":"kick.wav","path_lower":"/loops/kick.wav",
                    "size":88244}],"cursor":"done","has_more":false})",
                    "application/json");
                return;
            }
            response.set_content(R"({"entries":[{".tag":"folder","name":"Loops","path_lower":"/loops"},
                {".tag":"file","name":"take.wav","path_lower":"/take.wav","size":1258291}],
                "cursor":"page-2","has_more":true})",
                "application/json");
            // The access token runs out between the two pages: the next one is refused.
            if (expireAfterFirstPage.exchange(false)) {
                std::lock_guard lock(auth.m_mutex);
                auth.accessToken = "access-token-2";
            }
        });
        api.server().Post(
            "/2/files/list_folder/continue", [this](const httplib::Request& request, httplib::Response& response) {
                if (!authorized(request, response))
                    return;
                continued = request.body;
                response.set_content(R"({"entries":[{".tag":"file","name":"notes.txt","size":12},
                {".tag":"deleted","name":"gone.wav"}],"cursor":"end","has_more":false})",
                    "application/json");
            });
        api.server().Post("/2/files/download", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response))
                return;
            std::lock_guard lock(downloadMutex);
            downloadArguments.push_back(request.get_header_value("Dropbox-API-Arg"));
            ranges.push_back(request.get_header_value("Range"));
            response.set_header("Dropbox-API-Result", metadata());
            if (request.has_header("Range")) {
                // The server cuts the answer to the asked range itself (206 with Content-Range).
                response.set_content(song, "application/octet-stream");
                return;
            }
            const size_t stopAt = dropAfter.exchange(0);
            if (stopAt == 0 && !stall) {
                response.set_content(song, "application/octet-stream");
                return;
            }
            response.set_content_provider(song.size(), "application/octet-stream",
                [this, stopAt](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (stall) {
                        // Half the file, then nothing until the test lets go.
                        if (offset >= song.size() / 2) {
                            while (stall)
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            return false;
                        }
                        sink.write(song.data() + offset, std::min(length, song.size() / 2 - offset));
                        return true;
                    }
                    // The connection drops after `stopAt` bytes.
                    if (offset >= stopAt)
                        return false;
                    sink.write(song.data() + offset, std::min(length, stopAt - offset));
                    return true;
                });
        });
        api.server().Post("/2/auth/token/revoke", [this](const httplib::Request& request, httplib::Response& response) {
            if (authorized(request, response))
                ++revocations;
        });
        api.start();
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setString("DropboxAppKey", auth.clientId);
        defaults.setString("DropboxAppSecret", auth.clientSecret);
        defaults.setString("DropboxAuthorizeURL", auth.url("/authorize"));
        defaults.setString("DropboxTokenURL", auth.url("/token"));
        defaults.setString("DropboxAPIURL", api.url());
        defaults.setString("DropboxContentURL", api.url());
    }
    void TearDown() override
    {
        KRDropboxImportController::setDesktopServices(nullptr);
        TokenStore::setShared(nullptr);
        api.stop();
        SessionsTest::TearDown();
    }
    bool authorized(const httplib::Request& request, httplib::Response& response)
    {
        std::lock_guard lock(auth.m_mutex);
        if (request.get_header_value("Authorization") == "Bearer " + auth.accessToken)
            return true;
        response.status = 401;
        return false;
    }
    // The add menu in a navigation stack, with the Dropbox row chosen.
    VNViewController* visitDropbox()
    {
        if (!navigation) {
            menu = new KRImportViewController(model());
            navigation = std::make_unique<VNNavigationController>(menu);
            navigation->view()->resize(400, 500);
        }
        menu->importFromDropBox();
        return navigation->topViewController();
    }
    // Clicks the sign-in and expects it to fail with nothing kept.
    void expectFailedSignIn()
    {
        auto* link = qobject_cast<KRDropboxLinkViewController*>(visitDropbox());
        ASSERT_NE(link, nullptr);
        link->signInButton()->click();
        ASSERT_TRUE(waitFor([&] { return link->signInButton()->isEnabled(); }));
        EXPECT_TRUE(link->statusLabel()->text().startsWith("Signing in failed"))
            << link->statusLabel()->text().toStdString();
        EXPECT_FALSE(store->lookup(KRDropboxImportController::kTokenAccount));
        EXPECT_EQ(navigation->topViewController(), link);
    }
    KRDropboxFolderViewController* signIn()
    {
        auto* link = qobject_cast<KRDropboxLinkViewController*>(visitDropbox());
        EXPECT_NE(link, nullptr) << "unlinked, the row shows the sign-in screen";
        if (!link)
            return nullptr;
        link->signInButton()->click();
        EXPECT_TRUE(
            waitFor([&] { return qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController()); }));
        return qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController());
    }

    FakeOAuthProvider auth;
    LoopbackServer api;
    std::shared_ptr<MemoryTokenStore> store;
    std::shared_ptr<RecordingDesktopServices> desktop;
    KRImportViewController* menu = nullptr;
    std::unique_ptr<VNNavigationController> navigation;
    // A kept sign-in as after signing in, with its refresh token; `expiresIn` seconds from now.
    void keepSignIn(const std::string& accessToken, double expiresIn)
    {
        OAuthToken token;
        token.accessToken = accessToken;
        token.refreshToken = auth.refreshToken;
        token.expiresAt
            = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + expiresIn;
        store->store(KRDropboxImportController::kTokenAccount, token.toJSON());
    }
    // The browser of the top folder, once listed.
    std::unique_ptr<KRDropboxFolderViewController> listedBrowser()
    {
        std::unique_ptr<KRDropboxFolderViewController> browser(
            qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model())));
        EXPECT_NE(browser, nullptr);
        if (browser) {
            browser->view()->resize(400, 400);
            EXPECT_TRUE(waitFor([&] { return !browser->loading(); }));
            EXPECT_TRUE(browser->failure().isEmpty()) << browser->failure().toStdString();
        }
        return browser;
    }
    // A mono 16-bit WAV of a staircase: sample i holds (i mod 2000) * 10.
    void makeSong()
    {
        const fs::path file = TestSupport::home() / "song-source.wav";
        ASSERT_EQ(0,
            TestSupport::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                             "'aevalsrc=mod(n\\,2000)*10/32768:s=44100:d=0.5' -c:a pcm_s16le '"
                + file.string() + "'"));
        std::ifstream in(file, std::ios::binary);
        song.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(song.size(), 40000u);
    }
    // A session to import into, the song on the service, a kept sign-in, and the top
    // folder's browser, listed.
    std::pair<std::shared_ptr<KRSoundSession>, std::unique_ptr<KRDropboxFolderViewController>> readyToDownload()
    {
        auto session = untitledSession();
        makeSong();
        keepSignIn(auth.accessToken, 3600);
        return { session, listedBrowser() };
    }
    // What Dropbox says of the song it sends (the Dropbox-API-Result of a download).
    std::string metadata() const
    {
        return R"({"name":"take.wav","path_lower":"/take.wav","rev":"015a1","size":)" + std::to_string(song.size())
            + "}";
    }
    std::vector<std::string> rangesAsked()
    {
        std::lock_guard lock(downloadMutex);
        return ranges;
    }

    std::atomic<int> failWith { 0 };
    std::atomic<bool> expireAfterFirstPage { false };
    std::atomic<size_t> dropAfter { 0 };
    std::atomic<bool> stall { false };
    std::string song;
    std::mutex downloadMutex;
    std::vector<std::string> downloadArguments;
    std::vector<std::string> ranges;
    std::atomic<int> revocations { 0 };
    std::string continued;
};

// A listing is the service's answer, read as any JSON from outside: fields of another
// type than the API gives read as absent, and nesting past the reader's limit is no
// listing, where either used to throw out of the listing's thread.
TEST(KRDropboxSession, AListingOfUnexpectedShapeIsReadNotThrown)
{
    std::vector<KRDropboxSession::Entry> entries;
    bool hasMore = true;
    std::string cursor;
    ASSERT_TRUE(KRDropboxSession::parseListing(
        R"({"entries": [{".tag": 7, "name": "a.wav", "size": "big", "path_lower": ["x"], "path_display": "/A.wav"},
                        {".tag": "folder", "name": "Takes", "path_lower": "/takes"}, 3],
            "has_more": "yes", "cursor": 12})",
        entries, &hasMore, &cursor));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.wav");
    EXPECT_EQ(entries[0].path, "/A.wav");
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_FALSE(entries[0].isFolder);
    EXPECT_TRUE(entries[1].isFolder);
    EXPECT_FALSE(hasMore);
    EXPECT_TRUE(cursor.empty());
    entries.clear();
    EXPECT_FALSE(KRDropboxSession::parseListing(
        R"({"entries": [], "x": )" + std::string(50000, '[') + std::string(50000, ']') + "}", entries, &hasMore,
        &cursor));
}

TEST_F(KRDropboxTest, SignInReplacesTheLinkScreenAndListsEveryPage)
{
    untitledSession();
    KRDropboxFolderViewController* browser = signIn();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(navigation->viewControllers().size(), 2u) << "the browser took the sign-in screen's place";
    {
        std::lock_guard lock(auth.m_mutex);
        EXPECT_EQ(auth.authorizeQuery.find("code_challenge_method")->second, "S256");
        EXPECT_EQ(auth.authorizeQuery.find("token_access_type")->second, "offline");
        EXPECT_FALSE(auth.authorizeQuery.find("state")->second.empty());
    }
    EXPECT_TRUE(store->lookup(KRDropboxImportController::kTokenAccount).has_value());

    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    EXPECT_TRUE(browser->failure().isEmpty()) << browser->failure().toStdString();
    const auto& items = browser->items();
    ASSERT_EQ(items.size(), 3u) << "two pages, the deleted entry left out";
    EXPECT_EQ(items[0].title, "Loops");
    EXPECT_TRUE(items[0].isDirectory);
    EXPECT_EQ(items[1].title, "take.wav");
    EXPECT_TRUE(items[1].enabled);
    EXPECT_EQ(items[1].album, "1.2 MB");
    EXPECT_EQ(items[2].title, "notes.txt");
    EXPECT_FALSE(items[2].enabled);
    EXPECT_NE(continued.find("page-2"), std::string::npos);
}

TEST_F(KRDropboxTest, AFailedListingIsShownNeverAnEndlessLoading)
{
    for (const int status : { 500, 401 }) {
        store->store(KRDropboxImportController::kTokenAccount,
            status == 401 ? R"({"access_token":"revoked-elsewhere"})"
                          : R"({"access_token":")" + auth.accessToken + "\"}");
        failWith = status == 500 ? 500 : 0;
        auto* browser = qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model()));
        ASSERT_NE(browser, nullptr);
        ASSERT_TRUE(waitFor([&] { return !browser->loading(); })) << status;
        EXPECT_FALSE(browser->failure().isEmpty()) << status;
        EXPECT_EQ(browser->tableView()->numberOfRows(0), 0);
        EXPECT_NE(browser->titleForFooter(browser->tableView(), 0), "Loading...");
        delete browser;
    }
}

TEST_F(KRDropboxTest, UnlinkRevokesTheTokenAndTheNextVisitSignsInAgain)
{
    untitledSession();
    KRDropboxFolderViewController* browser = signIn();
    ASSERT_NE(browser, nullptr);
    browser->view()->findChild<QPushButton*>("dropboxUnlink")->click();
    ASSERT_TRUE(waitFor([&] { return navigation->viewControllers().size() == 1; }));
    EXPECT_EQ(revocations.load(), 1);
    EXPECT_FALSE(store->lookup(KRDropboxImportController::kTokenAccount));
    EXPECT_NE(qobject_cast<KRDropboxLinkViewController*>(visitDropbox()), nullptr);
}

// The sign-in's code and secret and the access token go only to the service: a token
// endpoint or a listing that redirects elsewhere fails, and nothing reaches that host.
TEST_F(KRDropboxTest, SendsNoCredentialToAnotherHost)
{
    TestSupport::OtherHost other;
    untitledSession();
    TestSupport::redirect(auth.server().server(), "/token-moved", 307, other.url("/token"));
    UserDefaults::standard().setString("DropboxTokenURL", auth.url("/token-moved"));
    expectFailedSignIn();

    TestSupport::redirect(api.server(), "/moved/.*", 307, other.url("/list"));
    UserDefaults::standard().setString("DropboxAPIURL", api.url("/moved"));
    store->store(KRDropboxImportController::kTokenAccount, R"({"access_token":")" + auth.accessToken + "\"}");
    auto* browser = qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model()));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    EXPECT_FALSE(browser->failure().isEmpty());
    delete browser;

    // A download led away fails for the reason the redirect was refused, not for the
    // redirect's status, and leaves no file.
    UserDefaults::standard().setString("DropboxContentURL", api.url("/moved"));
    const fs::path into = TestSupport::home() / "led-away.wav";
    Error refusal;
    EXPECT_EQ(
        KRDropboxSession().download("/take.wav", into, nullptr, nullptr, &refusal), KRDropboxSession::Outcome::Failed);
    EXPECT_EQ(refusal.code, kURLErrorRedirectToOtherOrigin) << refusal.description;
    EXPECT_NE(refusal.description.find("where it was not followed"), std::string::npos) << refusal.description;
    EXPECT_FALSE(fs::exists(into));

    // Nor does a listing answered with the other host beside the service's own address,
    // or with a status line that has to be guessed at.
    const std::string away = "Location: " + other.url("/list") + "\r\n";
    for (const std::string& answer : { "HTTP/1.1 307 Moved\r\n" + away + "Location: /2/files/list_folder\r\n",
             "HTTP/1.1 307 Moved\r\nLocation: /2/files/list_folder\r\n" + away, "HTTP/1.1  307\r\n" + away }) {
        TestSupport::RawHTTPServer service(
            [&](const std::string&) { return answer + "Content-Length: 0\r\nConnection: close\r\n\r\n"; });
        UserDefaults::standard().setString("DropboxAPIURL", service.origin());
        auto refused = std::unique_ptr<KRDropboxFolderViewController>(
            qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model())));
        ASSERT_NE(refused, nullptr);
        ASSERT_TRUE(waitFor([&] { return !refused->loading(); }));
        EXPECT_FALSE(refused->failure().isEmpty()) << answer;
        EXPECT_EQ(refused->items().size(), 0u);
    }
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();
}

TEST_F(KRDropboxTest, ARefusedVerifierFailsTheSignInAndKeepsNothing)
{
    untitledSession();
    auth.forcedChallenge = "not-the-challenge";
    expectFailedSignIn();
}

// A token that runs out between two pages of a listing is refreshed with the kept
// refresh token, the refused page asked again, and the whole folder listed.
TEST_F(KRDropboxTest, ATokenExpiringMidListingIsRefreshedAndTheListingCompletes)
{
    keepSignIn(auth.accessToken, 3600);
    expireAfterFirstPage = true;
    auto browser = listedBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->items().size(), 3u);
    EXPECT_EQ(auth.tokenRequests.load(), 1);
    {
        std::lock_guard lock(auth.m_mutex);
        EXPECT_EQ(auth.tokenForm.find("grant_type")->second, "refresh_token");
    }
    const std::optional<OAuthToken> kept = OAuthToken::load(*store, KRDropboxImportController::kTokenAccount);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->accessToken, "access-token-2") << "the refreshed token is kept";
    EXPECT_EQ(kept->refreshToken, auth.refreshToken);

    // A refresh the service refuses forgets the sign-in and says so.
    {
        std::lock_guard lock(auth.m_mutex);
        auth.accessToken = "access-token-3";
        auth.refreshToken = "revoked";
    }
    auto refused = std::unique_ptr<KRDropboxFolderViewController>(
        qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model())));
    ASSERT_TRUE(waitFor([&] { return !refused->loading(); }));
    EXPECT_TRUE(refused->failure().contains("sign in again")) << refused->failure().toStdString();
    EXPECT_FALSE(store->lookup(KRDropboxImportController::kTokenAccount));
}

// A refresh that cannot reach the service (offline, say) fails the listing but keeps the
// sign-in for the next try; the service's own refusal is what forgets it (above).
TEST_F(KRDropboxTest, AnUnreachableRefreshKeepsTheSignIn)
{
    keepSignIn("expired-token", -10);
    UserDefaults::standard().setString("DropboxTokenURL", "http://127.0.0.1:1/token");
    std::unique_ptr<KRDropboxFolderViewController> browser(
        qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller(model())));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    EXPECT_FALSE(browser->failure().isEmpty());
    const std::optional<OAuthToken> kept = OAuthToken::load(*store, KRDropboxImportController::kTokenAccount);
    ASSERT_TRUE(kept) << "the sign-in is kept";
    EXPECT_EQ(kept->accessToken, "expired-token");
}

// Choosing a folder lists it above the browser; choosing a file (with an expired token,
// refreshed first) downloads it across a dropped connection, resumed where it stopped,
// and imports it as a track holding the file's very samples.
TEST_F(KRDropboxTest, AChosenFolderIsListedAndAChosenFileBecomesATrackAcrossADroppedConnection)
{
    auto session = untitledSession();
    makeSong();
    keepSignIn("expired-token", -10);
    menu = new KRImportViewController(model());
    navigation = std::make_unique<VNNavigationController>(menu);
    navigation->view()->resize(400, 500);
    menu->importFromDropBox();
    auto* browser = qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController());
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return !browser->loading(); }));
    ASSERT_EQ(browser->items().size(), 3u) << browser->failure().toStdString();
    EXPECT_EQ(auth.tokenRequests.load(), 1) << "the expired token was refreshed before the listing";

    browser->tableView()->selectRow({ 0, 0 }); // Loops
    auto* loops = qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController());
    ASSERT_NE(loops, browser) << "the folder opens above";
    ASSERT_NE(loops, nullptr);
    EXPECT_EQ(loops->root(), "/loops");
    ASSERT_TRUE(waitFor([&] { return !loops->loading(); }));
    ASSERT_EQ(loops->items().size(), 1u);
    EXPECT_EQ(loops->items()[0].title, "kick.wav");
    navigation->popViewController(false);

    dropAfter = song.size() / 3;
    browser->tableView()->selectRow({ 0, 1 }); // take.wav
    EXPECT_TRUE(browser->isDownloading());
    ASSERT_TRUE(waitFor([&] { return session->tracks().size() == 1; }));
    EXPECT_FALSE(browser->isDownloading());
    EXPECT_EQ(rangesAsked(), (std::vector<std::string> { "", "bytes=" + std::to_string(song.size() / 3) + "-" }));
    {
        std::lock_guard lock(downloadMutex);
        EXPECT_EQ(nlohmann::json::parse(downloadArguments.at(0)).value("path", ""), "/take.wav");
    }

    auto segment = std::dynamic_pointer_cast<KRAudioSegment>(session->tracks()[0]->segments().at(0));
    ASSERT_NE(segment, nullptr);
    const AudioBufferList buffers = segment->audioBufferList();
    ASSERT_EQ(buffers.numberBuffers, 1u) << "a mono file, a mono track";
    const auto* samples = static_cast<const int16_t*>(buffers.buffers[0].data);
    const size_t frames = buffers.buffers[0].dataByteSize / sizeof(int16_t);
    ASSERT_EQ(frames, 22050u);
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(samples[i], int16_t((i % 2000) * 10)) << "frame " << i;
}

// A download is imported only when its answers, as libcurl read them, make the whole
// file. An answer the client refuses (a 101, then the file as its "body") or one whose
// head libcurl ends early (at a header line beginning with CR, before or after the
// file's metadata) is reported at once: nothing of it is resumed from, so the 416 or
// 206 waiting for a resume never comes into it. After a good part that broke off, a 416
// to the resume or the rest from another place is no whole file either; only the rest
// from where the good part stopped completes it, to the sample.
TEST_F(KRDropboxTest, ADownloadIsImportedOnlyWhenItsAnswersMakeTheWholeFile)
{
    auto [session, browser] = readyToDownload();
    ASSERT_NE(browser, nullptr);
    const fs::path temporary = VNTemporaryFileURL().parent_path();
    const std::vector<std::string> before = TestSupport::listing(temporary);

    const size_t size = song.size(), third = size / 3;
    const std::string result = "Dropbox-API-Result: " + metadata() + "\r\nContent-Type: application/octet-stream\r\n";
    const std::string length = "Content-Length: " + std::to_string(size) + "\r\n";
    const std::string file = "HTTP/1.1 200 OK\r\n" + result + length + "\r\n" + song;
    auto restFrom = [&](size_t from) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-"
            + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n" + result
            + "Content-Length: " + std::to_string(size - from) + "\r\n\r\n" + song.substr(from);
    };
    const std::string notSatisfiable = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */"
        + std::to_string(size) + "\r\n" + "Content-Length: 0\r\n\r\n";
    const std::string refused[] = {
        "HTTP/1.1 101 Switching Protocols\r\n\r\n" + file,
        "HTTP/1.1 200 OK\r\n\rX-Early: 1\r\n" + result + length + "\r\n" + song,
        "HTTP/1.1 200 OK\r\n" + result + "\rX-Early: 1\r\n" + length + "\r\n" + song,
    };
    const std::string brokenOff = "HTTP/1.1 200 OK\r\n" + result + length + "\r\n" + song.substr(0, third);
    struct Row {
        std::string first, rest;
        bool resumed, imported;
    };
    std::vector<Row> rows;
    for (const std::string& answer : refused)
        for (const std::string& rest : { notSatisfiable, restFrom(third) })
            rows.push_back({ answer, rest, false, false });
    rows.push_back({ brokenOff, notSatisfiable, true, false });
    rows.push_back({ brokenOff, restFrom(size / 2), true, false });
    rows.push_back({ brokenOff, restFrom(third), true, true });

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        std::atomic<int> asked { 0 };
        TestSupport::RawHTTPServer content([&](const std::string&) { return asked++ == 0 ? row.first : row.rest; });
        UserDefaults::standard().setString("DropboxContentURL", content.origin());
        const size_t tracks = session->tracks().size();
        browser->tableView()->selectRow({ 0, 1 }); // take.wav
        ASSERT_TRUE(waitFor([&] { return !browser->isDownloading(); }));
        EXPECT_EQ(asked.load(), row.resumed ? 2 : 1);
        EXPECT_EQ(content.received().find("Range:") != std::string::npos, row.resumed);
        if (row.imported) {
            ASSERT_TRUE(waitFor([&] { return session->tracks().size() == tracks + 1; }));
            EXPECT_EQ(shownAlert(), nullptr);
            auto segment = std::dynamic_pointer_cast<KRAudioSegment>(session->tracks().back()->segments().at(0));
            ASSERT_NE(segment, nullptr);
            const AudioBufferList buffers = segment->audioBufferList();
            const auto* samples = static_cast<const int16_t*>(buffers.buffers[0].data);
            ASSERT_EQ(buffers.buffers[0].dataByteSize / sizeof(int16_t), 22050u);
            for (size_t frame = 0; frame < 22050; ++frame)
                ASSERT_EQ(samples[frame], int16_t((frame % 2000) * 10)) << "frame " << frame;
            continue;
        }
        VNAlertView* alert = shownAlert();
        if (!alert) {
            // What was taken for the file is imported: let that end before saying so.
            waitFor([&] { return session->tracks().size() > tracks; });
            ADD_FAILURE() << "a failed download is reported, not imported";
            continue;
        }
        EXPECT_TRUE(alert->message().contains("take.wav could not be downloaded")) << alert->message().toStdString();
        answer(alert, 0);
        EXPECT_EQ(session->tracks().size(), tracks) << "nothing is imported";
        EXPECT_EQ(TestSupport::listing(temporary), before) << "nothing is left behind";
    }
}

// Every shape of answer a download can get, and what it does: an answer of the file
// (a 200, or a 206 from where the last stopped) whose transfer broke off is resumed, as
// is a 206 whose range ends before the file does; any answer the client refuses fails
// the download at once, with its own reason, and is never asked for again. The fake
// counts the requests each row took.
TEST_F(KRDropboxTest, OnlyAnAnswerOfTheFileThatBrokeOffIsAskedForAgain)
{
    makeSong();
    const size_t size = song.size(), third = size / 3;
    const std::string type = "Content-Type: application/octet-stream\r\n";
    const std::string result = "Dropbox-API-Result: " + metadata() + "\r\n";
    auto head = [](const std::string& status, const std::string& headers, size_t length) {
        return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The file's first `sent` bytes under a length that says all of it: short of that,
    // the connection closes under it.
    auto file
        = [&](size_t sent, const std::string& headers) { return head("200 OK", headers, size) + song.substr(0, sent); };
    // The bytes from `from` up to `to`, of which `sent` come before the connection closes.
    auto part = [&](size_t from, size_t to, size_t sent, const std::string& metadataHeader) {
        return head("206 Partial Content",
                   "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/"
                       + std::to_string(size) + "\r\n" + type + metadataHeader,
                   to - from)
            + song.substr(from, sent);
    };
    const std::string whole = file(size, type + result), brokeOff = file(third, type + result);
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    const std::string summary = R"({"error_summary":"path/not_found/.."})";
    using Outcome = KRDropboxSession::Outcome;
    struct Row {
        const char* name;
        std::vector<std::string> answers; // one a request; the last answers every further one
        Outcome outcome;
        int requests;
        const char* why = ""; // in the failure's description
    };
    const std::vector<Row> rows = {
        { "the whole file", { whole }, Outcome::Done, 1 },
        { "a 200 that broke off, then the rest", { brokeOff, part(third, size, size - third, result) }, Outcome::Done,
            2 },
        { "a 200 and a 206 that broke off, then the rest",
            { brokeOff, part(third, size, third, result), part(2 * third, size, size - 2 * third, result) },
            Outcome::Done, 3 },
        { "a 206 whose range ends before the file does, then the rest",
            { brokeOff, part(third, 2 * third, third, result), part(2 * third, size, size - 2 * third, result) },
            Outcome::Done, 3 },
        { "the whole file again to a resume", { brokeOff, whole }, Outcome::Done, 2 },
        { "a refused sign-in, then the file", { unauthorized, whole }, Outcome::Done, 2 },
        { "a 200 that broke off before a byte, every time", { file(0, type + result) }, Outcome::Failed,
            KRDropboxSession::kFruitlessAttempts, "was lost" },
        { "no answer at all", { "" }, Outcome::Failed, 1, "was lost" },
        { "a 200 that broke off, then no answer", { brokeOff, "" }, Outcome::Failed, 2, "was lost" },
        { "a 200 the client refuses: two places to go",
            { head("200 OK", type + result + "Location: /a\r\nLocation: /b\r\n", size) + song }, Outcome::Failed, 1,
            "several addresses" },
        { "a 101 nobody asked for, then the file", { "HTTP/1.1 101 Switching Protocols\r\n\r\n" + whole },
            Outcome::Failed, 1, "no final answer" },
        { "a 200 of a web page", { file(size, "Content-Type: text/html\r\n" + result) }, Outcome::Failed, 1,
            "something other than the file" },
        { "a 200 of JSON that broke off", { file(third, "Content-Type: application/json\r\n" + result) },
            Outcome::Failed, 1, "something other than the file" },
        { "a 200 of no type", { file(size, result) }, Outcome::Failed, 1, "something other than the file" },
        { "a 200 that ended short of the file", { head("200 OK", type + result, third) + song.substr(0, third) },
            Outcome::Failed, 1, "another length" },
        { "a 200 longer than the file it names",
            { file(size, type + "Dropbox-API-Result: {\"rev\":\"015a1\",\"size\":" + std::to_string(third) + "}\r\n") },
            Outcome::Failed, 1, "another length" },
        { "a 200 that does not say how large the file is", { file(size, type) }, Outcome::Failed, 1, "how large" },
        { "a 206 of another range to the first request", { part(100, size, size - 100, result) }, Outcome::Failed, 1,
            "part of the file that was asked for" },
        { "a 206 of another range to a resume", { brokeOff, part(size / 2, size, size - size / 2, result) },
            Outcome::Failed, 2, "part of the file that was asked for" },
        { "a 206 without its range",
            { brokeOff, head("206 Partial Content", type + result, size - third) + song.substr(third) },
            Outcome::Failed, 2, "part of the file that was asked for" },
        { "a 206 that ended holding less than its range",
            { brokeOff,
                head("206 Partial Content",
                    "Content-Range: bytes " + std::to_string(third) + "-" + std::to_string(size - 1) + "/"
                        + std::to_string(size) + "\r\n" + type + result,
                    100)
                    + song.substr(third, 100) },
            Outcome::Failed, 2, "another length" },
        { "a 416 to a resume short of the file",
            { brokeOff,
                "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size)
                    + "\r\nContent-Length: 0\r\n\r\n" },
            Outcome::Failed, 2, "rest of the file" },
        { "a file that changed between two answers",
            { brokeOff,
                part(third, size, size - third,
                    "Dropbox-API-Result: {\"rev\":\"99ff\",\"size\":" + std::to_string(size) + "}\r\n") },
            Outcome::Failed, 2, "changed" },
        { "an error of the service",
            { head("409 Conflict", "Content-Type: application/json\r\n", summary.size()) + summary }, Outcome::Failed,
            1, "path/not_found" },
        { "a server error that broke off", { head("500 Internal Server Error", "", 100) + "oops" }, Outcome::Failed, 1,
            "was lost" },
        { "a 204 with no file", { "HTTP/1.1 204 No Content\r\n" + type + result + "\r\n" }, Outcome::Failed, 1,
            "part of the file that was asked for" },
        { "a refused sign-in, twice", { unauthorized }, Outcome::SignedOut, 2, "sign in again" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        keepSignIn(auth.accessToken, 3600);
        std::atomic<size_t> asked { 0 };
        TestSupport::RawHTTPServer content(
            [&](const std::string&) { return row.answers[std::min(asked++, row.answers.size() - 1)]; });
        UserDefaults::standard().setString("DropboxContentURL", content.origin());
        const fs::path into = TestSupport::home() / "take.wav";
        Error error;
        const Outcome outcome = KRDropboxSession().download("/take.wav", into, nullptr, nullptr, &error);
        EXPECT_EQ(outcome, row.outcome) << error.description;
        EXPECT_EQ(content.requests(), row.requests);
        if (outcome == Outcome::Done) {
            std::ifstream in(into, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == song) << "the file, to the byte";
        } else {
            EXPECT_NE(error.description.find(row.why), std::string::npos) << error.description;
            EXPECT_FALSE(fs::exists(into)) << "a failed download leaves no file";
        }
        EXPECT_FALSE(fs::exists(into.string() + ".part"));
        fs::remove(into);
    }
}

// Every import of the add menu that fails names the file the user chose and says why:
// the Dropbox file and the song by their own names, never by the path of the copy that
// was read (the download, the song converted into a temporary file), which no alert
// shows. The song is whole: the session's disk is what cannot take its copy.
TEST_F(KRDropboxTest, AFailedImportNamesTheChosenFileNeverItsCopy)
{
    auto [session, browser] = readyToDownload();
    ASSERT_NE(browser, nullptr);
    // Sent whole, but a WAV whose header promises more than it holds.
    const std::string whole = song;
    song.resize(2000);
    auto truncated = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << song;
    };
    truncated(Sandbox::documents() / "cut.wav");
    std::ofstream(Sandbox::documents() / "notes.mp3") << "not audio";
    fs::create_directories(KRMusicLibrary::musicFolder());
    std::ofstream(KRMusicLibrary::musicFolder() / "Demo.wav", std::ios::binary) << whole;
    menu = new KRImportViewController(model());
    navigation = std::make_unique<VNNavigationController>(menu);
    navigation->view()->resize(400, 500);
    // Chooses the row titled `title` of the list the add menu shows on top.
    auto choose = [&](KRPlayableItemsViewController* list, const QString& title) {
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitFor([&] { return !list->loading(); }));
        list->view()->resize(400, 400);
        for (size_t row = 0; row < list->items().size(); ++row)
            if (list->items()[row].title == title) {
                list->tableView()->selectRow({ 0, int(row) });
                return;
            }
        FAIL() << "no row " << title.toStdString();
    };
    auto documents = [&](const QString& title) {
        return [&, title] {
            menu->importFromDocumentsFolder();
            choose(qobject_cast<KRPlayableItemsViewController*>(navigation->topViewController()), title);
        };
    };
    struct Row {
        const char* what;
        std::function<void()> import;
        const char* named;
        const char* why;
    };
    const std::vector<Row> rows = {
        { "a damaged Dropbox file",
            [&] {
                browser->tableView()->selectRow({ 0, 1 });
            },
            "\"take.wav\"", "is truncated" },
        { "a damaged file in Documents", documents("cut.wav"), "\"cut.wav\"", "is truncated" },
        { "a file in Documents that is no audio", documents("notes.mp3"), "\"notes.mp3\"", "holds no audio" },
        { "a damaged song of the music folder",
            [&] {
                // 100 MB free: nothing of it can be spared beside what recording keeps.
                VNSetFreeBytesQuery([](const fs::path&) { return std::optional<uint64_t>(uint64_t(100) << 20); });
                menu->importFromiPodLibrary();
                auto* library = qobject_cast<KRiPodLibraryImportController*>(navigation->topViewController());
                ASSERT_NE(library, nullptr);
                choose(library->showQuery("songs", "Songs"), "Demo");
            },
            "\"Demo.wav\"", "no room on the disk" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        while (navigation->viewControllers().size() > 1)
            navigation->popViewController(false);
        row.import();
        ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
        const std::string told = shownAlert()->message().toStdString();
        EXPECT_NE(told.find(row.named), std::string::npos) << told;
        EXPECT_NE(told.find(row.why), std::string::npos) << told;
        EXPECT_EQ(told.find(TestSupport::home().string()), std::string::npos) << "no path: " << told;
        answer(shownAlert(), 0);
        EXPECT_TRUE(session->tracks().empty());
    }
    VNSetFreeBytesQuery({});
}

// Cancelling a download stops it, adds nothing and leaves no file behind.
TEST_F(KRDropboxTest, ACancelledDownloadAddsNothingAndLeavesNoFile)
{
    auto [session, browser] = readyToDownload();
    ASSERT_NE(browser, nullptr);
    const fs::path temporary = VNTemporaryFileURL().parent_path();
    const std::vector<std::string> before = TestSupport::listing(temporary);

    stall = true;
    browser->tableView()->selectRow({ 0, 1 });
    ASSERT_TRUE(browser->cancelDownloadAction()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return rangesAsked().size() == 1; }));
    browser->cancelDownloadAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !browser->isDownloading(); }));
    stall = false;
    EXPECT_FALSE(browser->cancelDownloadAction()->isEnabled());
    EXPECT_TRUE(session->tracks().empty());
    EXPECT_EQ(shownAlert(), nullptr) << "a cancel is no failure";
    EXPECT_EQ(TestSupport::listing(temporary), before);
}

} // namespace
