// The community screen against the loopback fake: the account panel's texts, what a
// failed profile request does to the sign-in, one alert at a time, the entries, the
// upload of the current session, the sign-in through the browser and the account page.

#include "CommunityTestSupport.h"

#include "CSActivityListViewController.h"
#include "CSMainViewController.h"
#include "CSTrackListViewController.h"
#include "CSTrackViewController.h"
#include "KRModel.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <ctime>

namespace {

// The session the screen names, and what it asked the Share screen for.
struct Recorder {
    // Handed to the screen through the environment. It stays null unless a test sets it, as in the
    // tests that use a bare Recorder().
    std::shared_ptr<KRSoundSession> session;
    // Every context the Share presenter was given, in the order of the calls.
    std::vector<KRScreenContext> shared;

    CSMainViewController::Environment environment()
    {
        // The lambda reads session only when the screen asks, so the screen sees the recorder's
        // current value.
        return { [this] { return session; } };
    }
    void acceptShares()
    {
        // Registers a Share presenter in the shared registry that records the context instead of
        // showing anything. A test that skips this call leaves no such presenter, which the
        // disabled-upload test relies on.
        KRScreenRegistry::shared().setPresenter(
            KRScreenName::Share, [this](const KRScreenContext& context) { shared.push_back(context); });
    }
};

} // namespace

TEST_F(CommunityTest, TheAccountPanelReadsTheProfileInTheSingularOrThePlural)
{
    struct Case {
        int tracks, following, followers, liked;
        const char *tracksText, *followingText, *followersText, *likedText;
    };
    // 1 checks the singular forms, 0 and the larger counts the plural forms: "Following 1 person"
    // becomes "Following 2 people".
    const Case cases[] = {
        { 1, 1, 1, 1, "1 song", "Following 1 person", "1 follower", "Liked 1 song" },
        { 0, 0, 0, 0, "0 songs", "Following 0 people", "0 followers", "Liked 0 songs" },
        { 12, 2, 340, 5, "12 songs", "Following 2 people", "340 followers", "Liked 5 songs" },
    };
    signIn();
    for (const Case& c : cases) {
        // me is the JSON the fake server returns for the profile, rebuilt for each case so that a
        // fresh screen reads new counts.
        me = "{\"id\": 9, \"username\": \"Alice\", \"track_count\": " + std::to_string(c.tracks)
            + ", \"followings_count\": " + std::to_string(c.following)
            + ", \"followers_count\": " + std::to_string(c.followers)
            + ", \"public_favorites_count\": " + std::to_string(c.liked) + ", \"avatar_url\": \"AVATAR\"}";
        CSMainViewController screen(Recorder().environment());
        screen.view();
        screen.requestMe();
        // The user name is the signal that the profile arrived. The counts, the panels and "Log
        // out" are checked after it.
        ASSERT_TRUE(waitFor([&] { return screen.userLabel()->text() == "Alice"; }));
        EXPECT_EQ(screen.numTracksLabel()->text().toStdString(), c.tracksText);
        EXPECT_EQ(screen.followingLabel()->text().toStdString(), c.followingText);
        EXPECT_EQ(screen.followersLabel()->text().toStdString(), c.followersText);
        EXPECT_EQ(screen.likedLabel()->text().toStdString(), c.likedText);
        EXPECT_FALSE(screen.accountView()->isHidden());
        EXPECT_TRUE(screen.joinMessageView()->isHidden());
        EXPECT_EQ(screen.loginAction()->text(), "Log out");
    }
}

TEST_F(CommunityTest, AFailedProfileShowsTheConnectionErrorAndOnlyARefusedTokenSignsOut)
{
    struct Case {
        int status;
        bool staysSignedIn;
        int alerts;
    };
    // 500 and 503 keep the sign-in and show one alert. Only 401 signs out, with no alert.
    for (const Case c : { Case { 500, true, 1 }, Case { 503, true, 1 }, Case { 401, false, 0 } }) {
        SCOPED_TRACE(c.status);
        // Cleared so that visibleAlerts counts only this case's alerts.
        alerts.clear();
        signIn();
        meStatus = c.status;
        CSMainViewController screen(Recorder().environment());
        screen.view();
        screen.requestMe();
        // A refused token ends in a sign-out, any other failure in an alert.
        ASSERT_TRUE(waitFor(
            [&] { return c.staysSignedIn ? visibleAlerts() > 0 : !CSCommunityService::shared().isSignedIn(); }));
        // The predicate is never true, so this is a 0.3-second pause. A second alert or a late
        // sign-out arriving in that time would show in the checks below.
        waitFor([] { return false; }, 0.3);
        EXPECT_EQ(CSCommunityService::shared().isSignedIn(), c.staysSignedIn);
        // The stored token is removed only when the sign-in ends.
        EXPECT_EQ(store->lookup(SoundCloudService::kTokenAccount).has_value(), c.staysSignedIn);
        EXPECT_EQ(visibleAlerts(), c.alerts);
        if (c.alerts) {
            EXPECT_EQ(alerts.back()->title(), "Oops!");
            EXPECT_EQ(alerts.back()->message(),
                "There was a problem connecting to SoundCloud. Please check your network connection and try again.");
            // Dismissed so that the next case starts with no alert on screen.
            alerts.back()->dismissWithClickedButtonIndex(0, false);
        }
        // The join message is shown exactly when the user is signed out.
        EXPECT_EQ(screen.joinMessageView()->isHidden(), c.staysSignedIn);
        if (!c.staysSignedIn) {
            EXPECT_EQ(screen.loginAction()->text(), "Get started now");
        }
    }
    // A server that cannot be reached at all is a connection error too, and signs nobody out.
    alerts.clear();
    signIn();
    // With the server stopped, /me gets no answer at all. That still gives one alert and keeps the
    // sign-in.
    api.stop();
    CSMainViewController screen(Recorder().environment());
    screen.view();
    screen.requestMe();
    ASSERT_TRUE(waitFor([&] { return visibleAlerts() == 1; }));
    EXPECT_TRUE(CSCommunityService::shared().isSignedIn());
}

// An expiring token is renewed before a request. Only the service's refusal of the
// renewal ends the sign-in; an answer without a token, or no answer, keeps it for the
// next try and the request fails as a connection error does.
TEST_F(CommunityTest, OnlyARefusedRenewalEndsTheSignIn)
{
    struct Case {
        int status;
        const char* answer;
        bool kept;
    };
    // A 200 with no access token, an unparsable body and a 503 all keep the sign-in. Only a 400
    // invalid_grant ends it.
    const Case cases[] = {
        { 200, R"({"token_type": "bearer"})", true },
        { 200, "not json", true },
        { 503, R"({"error": "temporarily_unavailable"})", true },
        { 400, R"({"error": "invalid_grant"})", false },
    };
    Case current {};
    // The fake token endpoint answers with whichever case is current. record() logs the request
    // like the other fake routes.
    api.server().Post("/oauth/token", [&](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = current.status;
        response.set_content(current.answer, "application/json");
    });
    UserDefaults::standard().setString("SoundCloudTokenURL", api.url("/oauth/token"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.answer);
        current = c;
        signIn();
        OAuthToken expiring;
        expiring.accessToken = kToken;
        expiring.refreshToken = "single-use";
        // The token expires 10 seconds from now. Per the comment above, it is renewed before any
        // request.
        expiring.expiresAt = double(std::time(nullptr)) + 10;
        store->store(SoundCloudService::kTokenAccount, expiring.toJSON());
        int changes = 0;
        // Counts account-change notifications: none when the sign-in is kept, exactly one when it
        // ends.
        const auto observer = NotificationCenter::defaultCenter().addObserver(
            kCSAccountDidChangeNotification, nullptr, [&](const Notification&) { ++changes; });
        // A song's counts and comments are asked for together, as opening it does.
        std::vector<CSResult> results;
        CSCommunityService::shared().requestTrack(7, [&](const CSResult& result) { results.push_back(result); });
        CSCommunityService::shared().requestComments(7, [&](const CSResult& result) { results.push_back(result); });
        ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
        NotificationCenter::defaultCenter().removeObserver(observer);
        for (const CSResult& result : results)
            EXPECT_EQ(result.outcome, c.kept ? CSResult::Outcome::Failed : CSResult::Outcome::Unauthorized);
        EXPECT_EQ(CSCommunityService::shared().isSignedIn(), c.kept);
        EXPECT_EQ(store->lookup(SoundCloudService::kTokenAccount).has_value(), c.kept);
        EXPECT_EQ(changes, c.kept ? 0 : 1);
        // No request reached /tracks/7 in any case, so the token that was about to expire was
        // never sent.
        EXPECT_EQ(requestsTo("/tracks/7"), 0) << "the expired token was sent";
    }
}

// The token goes only to the service: calls that a redirect would take to another host
// end before anything is sent there.
TEST_F(CommunityTest, APICallsSendTheTokenToNoOtherHost)
{
    TestSupport::OtherHost other;
    signIn();
    TestSupport::redirect(api.server(), "/moved/.*", 302, other.url("/elsewhere"));
    // With the API base under /moved, every call gets a 302 to the other host.
    UserDefaults::standard().setString("SoundCloudAPIURL", api.url("/moved"));
    std::vector<CSResult> results;
    auto keep = [&](const CSResult& result) { results.push_back(result); };
    CSCommunityService& service = CSCommunityService::shared();
    service.requestMe(keep);
    service.requestTrack(7, keep);
    service.setLiked(7, true, keep);
    service.postComment(7, "hello", keep);
    // Four calls: profile, track, like and comment. Each must fail with
    // kURLErrorRedirectToOtherOrigin.
    ASSERT_TRUE(waitFor([&] { return results.size() == 4; }));
    for (const CSResult& result : results) {
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error.code, kURLErrorRedirectToOtherOrigin) << result.error.description;
    }
    // googletest evaluates the streamed message only when the check fails, so front() is called
    // only on a list that is not empty.
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();
}

TEST_F(CommunityTest, TwoErrorsInARowShowOneAlert)
{
    CSMainViewController screen(Recorder().environment());
    // The view is never loaded here. The second error arrives while the first alert is up and adds
    // no alert.
    screen.showError(CSCommunityHost::kConnectionError);
    screen.showError(CSCommunityHost::kStreamError);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->numberOfButtons(), 1);
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "OK");
    alerts[0]->dismissWithClickedButtonIndex(0, false);
    screen.showError(CSCommunityHost::kStreamError);
    // After the first alert is dismissed, the stream error shows its own message.
    ASSERT_EQ(alerts.size(), 2u) << "once the first is gone, the next error shows";
    EXPECT_EQ(alerts[1]->message(), "Unfortunately this track can't be streamed.");
}

TEST_F(CommunityTest, TheUploadEntryNamesTheSessionAndRunsTheSoundCloudShare)
{
    signIn();
    // The empty title checks the fallback: the entry reads `Upload  "Unnamed"`, with two spaces
    // after Upload.
    for (const std::string title : { "Demo", "" }) {
        SCOPED_TRACE(title);
        Recorder recorder;
        recorder.session = session(title);
        recorder.acceptShares();
        CSMainViewController screen(recorder.environment());
        screen.view();
        EXPECT_EQ(screen.navList()[CSMainViewController::Upload].toStdString(),
            "Upload  \"" + (title.empty() ? std::string("Unnamed") : title) + "\"");
        ASSERT_TRUE(screen.uploadAction()->isEnabled());
        screen.chooseEntry(CSMainViewController::Upload);
        // Choosing the entry calls the Share presenter once, with the name "soundcloud" and the
        // navigation table as its anchor.
        ASSERT_EQ(recorder.shared.size(), 1u);
        EXPECT_EQ(recorder.shared[0].name, "soundcloud");
        EXPECT_EQ(recorder.shared[0].anchor, screen.navTable());
        EXPECT_FALSE(screen.isShowingNeedsLogin());
    }
}

TEST_F(CommunityTest, SignedOutTheUploadAsksToSignInAndRendersNothing)
{
    Recorder recorder;
    recorder.session = session("Demo");
    recorder.acceptShares();
    CSMainViewController screen(recorder.environment());
    screen.view();
    screen.chooseEntry(CSMainViewController::Upload);
    EXPECT_TRUE(screen.isShowingNeedsLogin());
    // Signed out, the entry shows the sign-in prompt and the presenter is never called.
    EXPECT_TRUE(recorder.shared.empty()) << "no flow starts, so nothing is rendered";
}

// Signed out, each entry that needs the sign-in shows its own panel, naming what the sign-in
// is for, under the entry's own title: the upload visibly answers its click.
TEST_F(CommunityTest, SignedOutEachEntrySaysWhatTheSignInIsFor)
{
    Recorder recorder;
    recorder.session = session("Demo");
    recorder.acceptShares();
    CSMainViewController screen(recorder.environment());
    QWidget* view = screen.view();
    struct Case {
        int entry;
        const char* says;
    };
    const Case cases[]
        = { { CSMainViewController::MyUploads, "your uploads" }, { CSMainViewController::MyActivity, "your activity" },
              { CSMainViewController::Following, "the people you follow" },
              { CSMainViewController::Upload, "upload \u201cDemo\u201d" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(screen.navList()[c.entry].toStdString());
        screen.chooseEntry(c.entry);
        QStringList shown;
        // isVisibleTo counts a label as shown relative to the root view even when no window is on
        // screen. Exactly one prompt may be visible per entry.
        for (QLabel* label : view->findChildren<QLabel*>("needsLoginLabel"))
            if (label->isVisibleTo(view))
                shown << label->text();
        ASSERT_EQ(shown.size(), 1) << shown.join(" | ").toStdString();
        EXPECT_TRUE(shown.front().contains(QString::fromUtf8(c.says))) << shown.front().toStdString();
        // The title bar takes the entry's navigation text, and the entry's row becomes current.
        EXPECT_EQ(screen.titleLabel()->text(), screen.navList()[c.entry]);
        EXPECT_EQ(screen.navTable()->currentRow(), c.entry);
    }
}

TEST_F(CommunityTest, WithoutAShareScreenTheUploadEntryIsDisabledAndSaysWhy)
{
    signIn();
    Recorder recorder;
    recorder.session = session("Demo");
    CSMainViewController screen(recorder.environment());
    // No presenter is registered yet, so the upload item, its action and its tooltip reflect that
    // from construction.
    QListWidgetItem* upload = screen.navTable()->item(CSMainViewController::Upload);
    EXPECT_FALSE(upload->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(upload->toolTip().isEmpty());
    EXPECT_FALSE(screen.uploadAction()->isEnabled());
    // Registered later (the screen is open already), the entry follows at its next use.
    recorder.acceptShares();
    // The enabled state is checked again at viewWillAppear, which the test calls directly after
    // registering.
    screen.viewWillAppear(false);
    EXPECT_TRUE(upload->flags() & Qt::ItemIsEnabled);
    screen.uploadAction()->trigger();
    EXPECT_EQ(recorder.shared.size(), 1u);
}

TEST_F(CommunityTest, EntriesWithoutAnAddressAreHiddenAndTheScreenOpensOnFeatured)
{
    CSMainViewController screen(Recorder().environment());
    screen.view();
    // News and Latest are hidden, Featured is shown, and the screen opens on the featured list
    // with one /featured request.
    EXPECT_FALSE(screen.isEntryVisible(CSMainViewController::News));
    EXPECT_TRUE(screen.navTable()->isRowHidden(CSMainViewController::News));
    EXPECT_TRUE(screen.navTable()->isRowHidden(CSMainViewController::Latest));
    EXPECT_FALSE(screen.navTable()->isRowHidden(CSMainViewController::Featured));
    EXPECT_EQ(screen.subController(), screen.trackListViewController());
    EXPECT_EQ(screen.titleLabel()->text(), "Featured songs");
    ASSERT_TRUE(waitFor([&] { return screen.trackListViewController()->tracks().size() == 2; }));
    EXPECT_EQ(requestsTo("/featured"), 1);
    // Signed out, no request contains "/me".
    for (const std::string& request : received())
        EXPECT_EQ(request.find("/me"), std::string::npos) << "signed out, nothing asks for the account";

    // Leaving a list that still waits takes its spinner away.
    screen.chooseEntry(CSMainViewController::Featured);
    EXPECT_TRUE(screen.isSpinnerShown());
    screen.chooseEntry(CSMainViewController::MyUploads);
    EXPECT_FALSE(screen.isSpinnerShown());

    // Without a featured list either, the screen opens on the user's uploads.
    UserDefaults::standard().setString("CommunityFeaturedURL", "");
    CSMainViewController bare(Recorder().environment());
    bare.view();
    EXPECT_EQ(bare.titleLabel()->text(), "My Uploads");
    EXPECT_TRUE(bare.trackListViewController()->isShowingNeedsLogin());
}

TEST_F(CommunityTest, ABrowserSignInFillsTheAccountPanel)
{
    TestSupport::FakeOAuthProvider auth;
    // The desktop's URL handler sends the authorize address to the fake provider's browser, which
    // completes the sign-in.
    desktop->setURLHandler(auth.browser());
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setString("SoundCloudClientID", auth.clientId);
    defaults.setString("SoundCloudClientSecret", auth.clientSecret);
    defaults.setString("SoundCloudAuthorizeURL", auth.url("/authorize"));
    defaults.setString("SoundCloudTokenURL", auth.url("/token"));
    auth.accessToken = kToken;
    CSMainViewController screen(Recorder().environment());
    screen.view();
    EXPECT_EQ(screen.loginAction()->text(), "Get started now");
    screen.loginAction()->trigger();
    // While the browser signs in, the button waits and says so.
    auto* button = screen.view()->findChild<QPushButton*>("loginButton");
    ASSERT_NE(button, nullptr);
    // While the browser flow runs, both the action and the button are disabled and the tooltip
    // says why.
    EXPECT_FALSE(screen.loginAction()->isEnabled());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), "Finish signing in in your browser");
    ASSERT_TRUE(waitFor([&] { return screen.userLabel()->text() == "Alice"; }));
    EXPECT_EQ(screen.loginAction()->text(), "Log out");
    EXPECT_TRUE(screen.loginAction()->isEnabled());
    EXPECT_TRUE(store->lookup(SoundCloudService::kTokenAccount).has_value());
    // Once the profile is in, its avatar is fetched exactly once.
    ASSERT_TRUE(waitFor([&] { return requestsTo("/avatar.png") == 1; }));

    // The same action now logs out: the token leaves the store, the user name clears and the
    // button invites a sign-in again.
    screen.loginAction()->trigger();
    EXPECT_FALSE(CSCommunityService::shared().isSignedIn());
    EXPECT_FALSE(store->lookup(SoundCloudService::kTokenAccount).has_value());
    EXPECT_TRUE(screen.userLabel()->text().isEmpty());
    EXPECT_EQ(screen.loginAction()->text(), "Get started now");
    defaults.setString("SoundCloudClientID", "");
    defaults.setString("SoundCloudClientSecret", "");
}

TEST_F(CommunityTest, PagesFromTheServiceOpenInTheBrowserOnlyOverHttps)
{
    signIn();
    CSMainViewController screen(Recorder().environment());
    screen.view();
    screen.requestMe();
    ASSERT_TRUE(waitFor([&] { return screen.accountPageAction()->isEnabled(); }));
    screen.accountPageAction()->trigger();
    ASSERT_EQ(desktop->calls().size(), 1u);
    EXPECT_EQ(desktop->calls()[0].target, "https://soundcloud.example/alice");

    // The featured list's second song names an http page: its button stays disabled.
    ASSERT_TRUE(waitFor([&] { return screen.trackListViewController()->tracks().size() == 2; }));
    CSTrackViewController* track = screen.trackViewController();
    // An http page, a file path and a javascript address all keep the browser action disabled.
    for (const char* url : { "http://soundcloud.example/x", "file:///etc/passwd", "javascript:alert(1)" }) {
        Value song = Value::Dictionary { { "id", 8 } };
        song.set("permalink_url", url);
        track->setTrack(song);
        EXPECT_FALSE(track->browserAction()->isEnabled()) << url;
        // openInBrowser is called directly, past the disabled action, to check that the method
        // itself opens nothing. The desktop keeps only the one account-page call.
        track->openInBrowser();
    }
    EXPECT_EQ(desktop->calls().size(), 1u);
}

TEST_F(CommunityTest, OpeningASongTurnsOnBackAndBackLeavesIt)
{
    signIn();
    // The record has only an id and a title, with no author.
    MeActivitySharedClass::sharedClass().recordLike(Value::Dictionary { { "id", 7 }, { "title", "First Light" } });
    CSMainViewController screen(Recorder().environment());
    screen.view();
    EXPECT_FALSE(screen.backAction()->isEnabled());
    screen.chooseEntry(CSMainViewController::MyActivity);
    CSActivityListViewController* activity = screen.activityListViewController();
    ASSERT_EQ(activity->tableView()->count(), 1);
    // Activating the row opens the song inside the activity list and enables Back. Back closes the
    // song and disables Back again.
    emit activity->tableView()->itemActivated(activity->tableView()->item(0));
    EXPECT_TRUE(activity->isShowingTrack());
    EXPECT_TRUE(screen.backAction()->isEnabled());
    EXPECT_EQ(screen.trackViewController()->titleLabel()->text(), "First Light");
    screen.backAction()->trigger();
    EXPECT_FALSE(activity->isShowingTrack());
    EXPECT_FALSE(screen.backAction()->isEnabled());
}

// A song's counts read as English, each in the singular or the plural.
TEST_F(CommunityTest, ASongsCountsReadInTheSingularOrThePlural)
{
    signIn();
    MeActivitySharedClass::sharedClass().recordLike(Value::Dictionary { { "id", 7 }, { "title", "First Light" } });
    CSMainViewController screen(Recorder().environment());
    screen.view();
    screen.chooseEntry(CSMainViewController::MyActivity);
    CSActivityListViewController* activity = screen.activityListViewController();
    ASSERT_EQ(activity->tableView()->count(), 1);
    emit activity->tableView()->itemActivated(activity->tableView()->item(0));
    CSTrackViewController* song = screen.trackViewController();
    auto* counts = song->view()->findChild<QLabel*>("trackCountsLabel");
    ASSERT_TRUE(counts);
    struct Case {
        int likes, comments, plays;
        const char* told;
    };
    // The cases cover the singular, a zero in the plural and 1000 plays, which must read "1000
    // plays".
    for (const Case& c : { Case { 1, 1, 1, "1 like, 1 comment, 1 play" },
             Case { 0, 2, 1, "0 likes, 2 comments, 1 play" }, Case { 2, 1, 1000, "2 likes, 1 comment, 1000 plays" } }) {
        song->setTrack(Value::Dictionary { { "id", 7 }, { "title", "First Light" }, { "favoritings_count", c.likes },
            { "comment_count", c.comments }, { "playback_count", c.plays } });
        EXPECT_EQ(counts->text().toStdString(), c.told);
    }
}

TEST_F(CommunityTest, TheRootWindowOpensTheCommunityAndDoneClosesIt)
{
    VNViewController root;
    root.view()->resize(1024, 700);
    // The root lives on this test's stack, so it is unset before the test returns.
    VNViewController::setRootViewController(&root);
    registerCommunityScreens(KRScreenRegistry::shared(), KRModel::sharedModel());
    ASSERT_TRUE(KRScreenRegistry::shared().has(KRScreenName::Community));
    // Presenting Community must open a CSMainViewController over the root. Done closes it, and the
    // presented controller becomes null.
    ASSERT_TRUE(KRScreenRegistry::shared().present(KRScreenName::Community, {}));
    auto* community = qobject_cast<CSMainViewController*>(root.presentedViewController());
    ASSERT_NE(community, nullptr);
    QPointer<CSMainViewController> guard(community);
    community->doneAction()->trigger();
    EXPECT_TRUE(waitFor([&] { return !root.presentedViewController(); }));
    EXPECT_EQ(root.presentedViewController(), nullptr);
    VNViewController::setRootViewController(nullptr);
}

// Without the application's SoundCloud client id nobody can sign in or upload: the
// buttons and the entry are disabled and name what is missing, and nothing starts.
TEST_F(CommunityTest, WithoutAClientIdSigningInAndUploadingAreDisabledAndSayWhatIsMissing)
{
    // With the client id removed, the login and upload actions are disabled with a tooltip naming
    // "SoundCloud client ID". The login button, the upload item and the sign-in prompt's button
    // are disabled too.
    UserDefaults::standard().removeObject("SoundCloudClientID");
    Recorder recorder;
    recorder.session = session("Demo");
    recorder.acceptShares();
    CSMainViewController screen(recorder.environment());
    screen.view();
    auto* button = screen.view()->findChild<QPushButton*>("loginButton");
    ASSERT_NE(button, nullptr);
    for (QAction* action : { screen.loginAction(), screen.uploadAction() }) {
        SCOPED_TRACE(action->objectName().toStdString());
        EXPECT_FALSE(action->isEnabled());
        EXPECT_TRUE(action->toolTip().contains("SoundCloud client ID")) << action->toolTip().toStdString();
    }
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(screen.navTable()->item(CSMainViewController::Upload)->flags() & Qt::ItemIsEnabled);
    auto* needsLogin = screen.view()->findChild<QPushButton*>("needsLoginButton");
    ASSERT_NE(needsLogin, nullptr);
    EXPECT_FALSE(needsLogin->isEnabled());
    // The prompt's tooltip points to the preferences, where the missing value is set.
    EXPECT_TRUE(needsLogin->toolTip().contains("Preference")) << needsLogin->toolTip().toStdString();

    screen.chooseEntry(CSMainViewController::Upload);
    // Choosing Upload presents nothing, login() returns false and no browser is opened.
    EXPECT_FALSE(CSCommunityService::shared().login());
    EXPECT_TRUE(recorder.shared.empty());
    EXPECT_TRUE(desktop->calls().empty()) << "no browser opened";
}
