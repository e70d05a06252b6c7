// Every place that hands a web page to the browser tells the user when no browser opened
// it, also when the opener started and failed only later (xdg-open's "no method
// available", status 3): a sign-in then ends at once rather than waiting for a return
// that cannot come.

#include "AppTestSupport.h"

#include "AtomicFile.h"
#include "CSCommunityService.h"
#include "CSMainViewController.h"
#include "DesktopServices.h"
#include "KRDropboxImportController.h"
#include "KRModel.h"
#include "KRWebInstructionViewController.h"
#include "OAuthLogin.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "TokenStore.h"
#include "Uploader.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNAlertView.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Keeps what the uploader reported at its end, for the Facebook case to read.
struct RecordingUploadDelegate : UploaderDelegate {
    std::optional<Error> error;
    bool ended = false;
    // The Facebook case's reader needs both `ended` and a present error.
    void uploaderDidEndUploadingWithError(Uploader*, std::optional<Error> e) override
    {
        ended = true;
        error = std::move(e);
    }
    void uploaderHasDeliveredByteCount(Uploader*, uint64_t, uint64_t) override { }
};

// Puts one recording desktop and one in-memory token store behind every service that hands pages
// over, so each hand-over can be seen and made to fail.
class BrowserHandOverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::startScreens();
        // With this false, every hand-over below fails the way it does when no browser opened the
        // page.
        desktop->desktopTakesIt = false;
        DesktopServices::setShared(desktop);
        TokenStore::setShared(store);
        SoundCloudService::sharedService().setTokenStore(store);
        SoundCloudService::sharedService().setDesktopServices(desktop);
        KRDropboxImportController::setDesktopServices(desktop);
        // Gives the SoundCloud and Dropbox sign-ins a client ID and an app key to build their
        // pages from.
        UserDefaults::standard().setString("SoundCloudClientID", "hand-over-client");
        UserDefaults::standard().setString("DropboxAppKey", "hand-over-key");
        // Alerts are collected rather than shown; QPointer reads null once an alert is destroyed.
        VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.emplace_back(alert); });
        UserInterfaceHooks::installed().errorShown = [this](const Error& error) { shownErrors.push_back(error); };
    }
    void TearDown() override
    {
        // Dismisses any alert still up, so none outlives the test.
        for (const QPointer<VNAlertView>& alert : alerts)
            if (alert && alert->isVisibleAlert())
                alert->dismissWithClickedButtonIndex(0, false);
        UserInterfaceHooks::installed().errorShown = nullptr;
        VNAlertView::setPresenter({});
        CSCommunityService::shared().resetForTesting();
        SoundCloudService::sharedService().resetForTesting();
        SoundCloudService::sharedService().setTokenStore(nullptr);
        SoundCloudService::sharedService().setDesktopServices(nullptr);
        UserDefaults::standard().removeObject("SoundCloudClientID");
        UserDefaults::standard().removeObject("DropboxAppKey");
        KRDropboxImportController::setDesktopServices(nullptr);
        TokenStore::setShared(nullptr);
        DesktopServices::setShared(nullptr);
        // Widgets deleted later are gone before the next test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<RecordingDesktopServices> desktop = std::make_shared<RecordingDesktopServices>();
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    std::vector<QPointer<VNAlertView>> alerts;
    std::vector<Error> shownErrors;
};

TEST_F(BrowserHandOverTest, EveryCallerTellsThatNoBrowserOpenedThePage)
{
    // Each case starts its hand-over and answers what the user was told so far (empty:
    // nothing yet).
    struct Case {
        const char* caller;
        // Starting a case returns the reader the loop polls for what the user was told.
        std::function<std::function<QString()>()> start;
    };
    // Declared outside the cases so the lambdas capture them by reference, they live through the
    // whole loop, and the checks after it can read them.
    std::shared_ptr<OAuthLogin> login;
    std::optional<Error> loginError;
    std::unique_ptr<KRWebInstructionViewController> tutorials;
    std::unique_ptr<CSMainViewController> community;
    KRModel model(Sandbox::resource("KRModel.plist"));
    std::unique_ptr<KRDropboxLinkViewController> dropbox;
    std::shared_ptr<FacebookUploader> share;
    RecordingUploadDelegate shareDelegate;
    const std::filesystem::path video = TestSupport::home() / "share.mp4";
    // The newest shown error's description; empty when none was shown.
    const auto lastShownError
        = [this] { return shownErrors.empty() ? QString() : QString::fromStdString(shownErrors.back().description); };
    // Empty when there is no alert or the newest one has been destroyed.
    const auto lastAlert = [this] { return alerts.empty() || !alerts.back() ? QString() : alerts.back()->message(); };
    const Case cases[] = {
        { "a web page",
            [&] {
                // Its failure surfaces through the errorShown hook, so the newest shown error is
                // read.
                DesktopServices::openWebPage("https://example.org/page");
                return std::function<QString()>(lastShownError);
            } },
        { "the sign-in",
            [&] {
                // A wait far longer than the test's: an end comes from the failure alone.
                OAuthProvider provider;
                provider.authorizeURL = "https://example.org/authorize";
                provider.tokenURL = "https://example.org/token";
                provider.clientId = "client";
                // The callback only records the error; the login object is kept so hasEnded() can
                // be checked at the end.
                login
                    = OAuthLogin::start(provider, [&](bool, OAuthToken, Error error) { loginError = std::move(error); },
                        { std::chrono::hours(1), store, desktop });
                return std::function<QString()>(
                    [&] { return loginError ? QString::fromStdString(loginError->description) : QString(); });
            } },
        { "the community's Log in",
            [&] {
                community = std::make_unique<CSMainViewController>(CSMainViewController::Environment {});
                // view() builds the widgets before the login is presented.
                community->view();
                community->presentLogin();
                return std::function<QString()>(lastAlert);
            } },
        { "the Dropbox sign-in",
            [&] {
                dropbox = std::make_unique<KRDropboxLinkViewController>(model);
                dropbox->view();
                // The reader gives the status label only once the button is enabled again, that
                // is, once the attempt has ended.
                dropbox->signInButton()->click();
                return std::function<QString()>(
                    [&] { return dropbox->signInButton()->isEnabled() ? dropbox->statusLabel()->text() : QString(); });
            } },
        { "the tutorials",
            [&] {
                tutorials = std::make_unique<KRWebInstructionViewController>();
                tutorials->view();
                return std::function<QString()>([&] {
                    // A status that still says "Opening" means the hand-over has not come back, so
                    // it counts as nothing told yet.
                    return tutorials->status().contains(QString::fromUtf8("Opening")) ? QString() : tutorials->status();
                });
            } },
        { "the Facebook share",
            [&] {
                // The uploader is given an existing file to share.
                EXPECT_TRUE(writeFileAtomically(video, "the video"));
                share = FacebookUploader::create(video);
                share->setDelegate(&shareDelegate);
                share->setDesktopServices(desktop);
                share->setTitle("Demo");
                share->upload();
                return std::function<QString()>([&] {
                    return shareDelegate.ended && shareDelegate.error
                        ? QString::fromStdString(shareDelegate.error->description)
                        : QString();
                });
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        // The call count before the case shows whether this case reached the desktop.
        const size_t before = desktop->calls().size();
        const std::function<QString()> told = c.start();
        // ASSERT ends the test here if a case told nothing within 20 seconds, since the checks
        // after it would read empty text.
        ASSERT_TRUE(AppTest::pumpUntil([&] { return !told().isEmpty(); }, 20)) << "nothing was told";
        EXPECT_GT(desktop->calls().size(), before) << "the page went to the desktop";
        // The opener's own reason reaches the user, not only the log.
        EXPECT_TRUE(told().contains("no application")) << told().toStdString();
    }
    // The sign-ins end with their own sentence, and the login's wait is over.
    EXPECT_EQ(loginError->code, kOAuthErrorNoBrowser);
    EXPECT_TRUE(loginError->description.starts_with("No web browser opened the sign-in page"));
    // The one-hour wait was cut short by the failure, not by time.
    EXPECT_TRUE(login->hasEnded());
    // Of the cases, only the community's reports through an alert, so the newest alert is expected
    // to be its sign-in sentence.
    EXPECT_TRUE(lastAlert().startsWith("No web browser opened the sign-in page")) << lastAlert().toStdString();
    // SoundCloud's sign-in is expected to hold no pending login once the hand-over has failed.
    EXPECT_FALSE(SoundCloudService::sharedService().isLoginPending());
    // Once its sign-in has failed, the community's login action is enabled again.
    EXPECT_TRUE(community->loginAction()->isEnabled()) << "the sign-in button is back";
}

} // namespace
