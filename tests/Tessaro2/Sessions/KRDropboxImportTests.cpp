#include "SessionsTestSupport.h"

#include "KRDropboxImportController.h"
#include "KRImportViewController.h"
#include "LoopbackServer.h"
#include "TokenStore.h"
#include "UserDefaults.h"
#include "VNNavigationController.h"

#include <QLabel>
#include <QPushButton>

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
            response.set_content(R"({"entries":[{".tag":"folder","name":"Loops","path_lower":"/loops"},
                {".tag":"file","name":"take.wav","path_lower":"/take.wav","size":1258291}],
                "cursor":"page-2","has_more":true})",
                                 "application/json");
        });
        api.server().Post("/2/files/list_folder/continue", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response))
                return;
            continued = request.body;
            response.set_content(R"({"entries":[{".tag":"file","name":"notes.txt","size":12},
                {".tag":"deleted","name":"gone.wav"}],"cursor":"end","has_more":false})",
                                 "application/json");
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
        if (request.get_header_value("Authorization") == "Bearer " + auth.accessToken)
            return true;
        response.status = 401;
        return false;
    }
    // The add menu in a navigation stack, with the Dropbox row chosen.
    VNViewController* visitDropbox()
    {
        if (!navigation) {
            menu = new KRImportViewController;
            navigation = std::make_unique<VNNavigationController>(menu);
            navigation->view()->resize(400, 500);
        }
        menu->importFromDropBox();
        return navigation->topViewController();
    }
    KRDropboxFolderViewController* signIn()
    {
        auto* link = qobject_cast<KRDropboxLinkViewController*>(visitDropbox());
        EXPECT_NE(link, nullptr) << "unlinked, the row shows the sign-in screen";
        if (!link)
            return nullptr;
        link->signInButton()->click();
        EXPECT_TRUE(waitFor([&] { return qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController()); }));
        return qobject_cast<KRDropboxFolderViewController*>(navigation->topViewController());
    }

    FakeOAuthProvider auth;
    LoopbackServer api;
    std::shared_ptr<MemoryTokenStore> store;
    std::shared_ptr<RecordingDesktopServices> desktop;
    KRImportViewController* menu = nullptr;
    std::unique_ptr<VNNavigationController> navigation;
    std::atomic<int> failWith {0};
    std::atomic<int> revocations {0};
    std::string continued;
};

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
    for (const int status : {500, 401}) {
        store->store(KRDropboxImportController::kTokenAccount,
                     status == 401 ? R"({"access_token":"revoked-elsewhere"})"
                                   : R"({"access_token":")" + auth.accessToken + "\"}");
        failWith = status == 500 ? 500 : 0;
        auto* browser = qobject_cast<KRDropboxFolderViewController*>(KRDropboxImportController::controller());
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

TEST_F(KRDropboxTest, ARefusedVerifierFailsTheSignInAndKeepsNothing)
{
    untitledSession();
    auth.forcedChallenge = "not-the-challenge";
    auto* link = qobject_cast<KRDropboxLinkViewController*>(visitDropbox());
    ASSERT_NE(link, nullptr);
    link->signInButton()->click();
    ASSERT_TRUE(waitFor([&] { return link->signInButton()->isEnabled(); }));
    EXPECT_TRUE(link->statusLabel()->text().startsWith("Signing in failed")) << link->statusLabel()->text().toStdString();
    EXPECT_FALSE(store->lookup(KRDropboxImportController::kTokenAccount));
    EXPECT_EQ(navigation->topViewController(), link);
}

} // namespace
