/*
 * A fixture for the community screen tests that fakes the web service on a loopback HTTP server
 * and replaces global services with test doubles. SetUp installs one QApplication per process, an
 * alert presenter that only collects alerts, a memory token store and a recording desktop, and
 * points the user defaults at the fake. It registers routes through the virtual serve() before
 * starting the server. The route handlers append "METHOD /path" lines under a mutex, and tests
 * read them back with received() and requestsTo(). TearDown undoes each installation in turn and
 * flushes deferred deletes so nothing outlives the test.
 */
#pragma once

// The community screens' tests: one offscreen QApplication, alerts recorded instead of
// shown, a main run loop the test drives, a memory token store, a recording desktop,
// and a loopback fake of the SoundCloud API that serves the profile, the track lists,
// a track, its likes and comments, and an avatar, and records what it receives.

#include "CSCommunityService.h"
#include "DesktopServices.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "LoopbackServer.h"
#include "MainRunLoop.h"
#include "MeActivitySharedClass.h"
#include "OAuthLogin.h"
#include "TokenStore.h"
#include "Uploader.h"
#include "UserDefaults.h"
#include "VNAlertView.h"
#include "VNAnimation.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace CommunityTestSupport {

// A 4x4 red PNG: what the fake answers for an avatar.
inline std::string avatarPNG()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    // QImage::save writes into the QBuffer's byte array, so the PNG is built in memory and no file
    // is touched.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

} // namespace CommunityTestSupport

class CommunityTest : public ::testing::Test {
protected:
    // signIn stores this as the access token, and authorized() accepts only the header "OAuth "
    // followed by it, so the two must agree.
    static constexpr const char* kToken = "community-token";

    static void SetUpTestSuite()
    {
        // Static because QApplication keeps references to argc and argv for its whole life; the
        // instance check keeps it to one application across every suite in the process.
        static int argc = 1;
        static char name[] = "testCommunity";
        static char* argv[] = { name, nullptr };
        if (!QApplication::instance())
            new QApplication(argc, argv);
    }

    void SetUp() override
    {
        VNAnimation::setTimeScale(0);
        loop.resetForTesting();
        // Alerts are collected here instead of shown; TearDown dismisses the ones still visible
        // and then clears the presenter.
        VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
        store = std::make_shared<MemoryTokenStore>();
        // The same store goes to the shared slot and to the service, so a token that signIn writes
        // is the one the service reads.
        TokenStore::setShared(store);
        SoundCloudService::sharedService().setTokenStore(store);
        desktop = std::make_shared<RecordingDesktopServices>();
        DesktopServices::setShared(desktop);
        SoundCloudService::sharedService().setDesktopServices(desktop);
        CSCommunityService::shared().resetForTesting();
        KRScreenRegistry::shared().clear();
        // Routes must exist before start(). Because serve() is virtual and called from SetUp
        // rather than a constructor, a derived suite's override runs here too.
        serve();
        api.start();
        UserDefaults& defaults = UserDefaults::standard();
        // Every API call the code under test makes now goes to the loopback fake.
        defaults.setString("SoundCloudAPIURL", api.url());
        // The application's registration: without it nobody can sign in or upload.
        defaults.setString("SoundCloudClientID", "community-client");
        defaults.setString("CommunityFeaturedURL", api.url("/featured"));
        defaults.setString("CommunityLatestURL", "");
        defaults.setString("CommunityNewsURL", "");
        MeActivitySharedClass::sharedClass().getData();
    }

    void TearDown() override
    {
        for (VNAlertView* alert : alerts)
            if (QPointer<VNAlertView> guard(alert); guard && guard->isVisibleAlert())
                guard->dismissWithClickedButtonIndex(0, false);
        VNAlertView::setPresenter({});
        CSCommunityService::shared().resetForTesting();
        SoundCloudService::sharedService().resetForTesting();
        SoundCloudService::sharedService().setTokenStore(nullptr);
        SoundCloudService::sharedService().setDesktopServices(nullptr);
        TokenStore::setShared(nullptr);
        DesktopServices::setShared(nullptr);
        // These two keys are removed explicitly; the others are simply overwritten by the next
        // SetUp.
        UserDefaults::standard().removeObject("SoundCloudClientID");
        UserDefaults::standard().removeObject("SoundCloudTokenURL");
        KRScreenRegistry::shared().clear();
        api.stop();
        // Flushes objects queued with deleteLater so that widgets from this test are destroyed
        // before the next one starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        loop.resetForTesting();
        VNAnimation::setTimeScale(1);
    }

    // Runs the main loop and Qt's events until `done` or 20 s.
    bool waitFor(const std::function<bool()>& done, double seconds = 20)
    {
        // Qt events are pumped on each poll, so replies and signals are delivered while the run
        // loop waits; the result of runUntil is what tests assert on.
        return loop.runUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            seconds);
    }

    // A kept token, as after a sign-in, and the service told so.
    void signIn()
    {
        OAuthToken token;
        token.accessToken = kToken;
        token.tokenType = "Bearer";
        // Writes the token as JSON under the service's own account key, then has the service read
        // it again.
        store->store(SoundCloudService::kTokenAccount, token.toJSON());
        CSCommunityService::shared().refreshSignInState();
        // A failed ASSERT only returns from this helper; callers that must stop afterwards have to
        // check HasFatalFailure themselves.
        ASSERT_TRUE(waitFor([] { return CSCommunityService::shared().isSignedIn(); }));
    }

    std::shared_ptr<KRSoundSession> session(const std::string& title)
    {
        // A 44100 Hz, 16-bit session; an empty title leaves the session's own default.
        auto made = KRSessionManager::sharedManager().createSessionWithSampleRate(44100, 16);
        if (!title.empty())
            made->setTitle(title);
        return made;
    }

    int visibleAlerts() const
    {
        int count = 0;
        for (VNAlertView* alert : alerts)
            if (QPointer<VNAlertView>(alert) && alert->isVisibleAlert())
                ++count;
        return count;
    }

    // Returns a copy taken under the lock, so the caller can scan it while handlers keep
    // appending.
    std::vector<std::string> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    int requestsTo(const std::string& path)
    {
        int count = 0;
        for (const std::string& each : received())
            count += each.find(" " + path) != std::string::npos;
        return count;
    }

    // What the fake answers.
    std::atomic<int> meStatus { 200 };
    // The AVATAR placeholder is swapped for the fake's own avatar URL on each /me reply.
    std::string me = R"({"id": 9, "username": "Alice", "track_count": 1, "followings_count": 1,
        "followers_count": 1, "public_favorites_count": 1, "avatar_url": "AVATAR",
        "permalink_url": "https://soundcloud.example/alice"})";
    std::string commentBody;

    MainRunLoop& loop = MainRunLoop::main();
    std::vector<VNAlertView*> alerts;
    std::shared_ptr<MemoryTokenStore> store;
    std::shared_ptr<RecordingDesktopServices> desktop;
    TestSupport::LoopbackServer api;

    bool authorized(const httplib::Request& request, httplib::Response& response)
    {
        record(request);
        // Every request is recorded, rejected ones included; a wrong or missing header gets a 401
        // with no body.
        if (request.get_header_value("Authorization") == std::string("OAuth ") + kToken)
            return true;
        response.status = 401;
        return false;
    }
    void record(const httplib::Request& request)
    {
        std::lock_guard lock(m_mutex);
        // Entries look like "GET /me" or "POST /tracks/7/comments", with no query string.
        m_received.push_back(request.method + " " + request.path);
    }

    // What the fake serves; a suite adds routes of its own after these.
    virtual void serve()
    {
        httplib::Server& server = api.server();
        server.Get("/me", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response))
                return;
            // Tests set meStatus to make /me fail; any status other than 200 gets an error object
            // in place of the profile.
            response.status = meStatus.load();
            std::string body = me;
            // 6 is the length of "AVATAR".
            body.replace(body.find("AVATAR"), 6, api.url("/avatar.png"));
            response.set_content(response.status == 200 ? body : "{\"error\":\"no\"}", "application/json");
        });
        server.Get("/avatar.png", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(CommunityTestSupport::avatarPNG(), "image/png");
        });
        const std::string tracks = R"({"collection": [
            {"id": 7, "title": "First Light", "user": {"id": 21, "username": "Bob", "avatar_url": "AVATAR"},
             "permalink_url": "https://soundcloud.example/bob/first-light", "favoritings_count": 3},
            {"id": 8, "title": "Second Wind", "user": {"id": 22, "username": "Carol"},
             "permalink_url": "http://soundcloud.example/carol/second-wind"}]})";
        auto list = [this, tracks](const httplib::Request& request, httplib::Response& response) {
            // /featured needs no token. It is recorded here because, for the other paths,
            // authorized() has already recorded the request, so each request is logged once.
            if (request.path != "/featured" && !authorized(request, response))
                return;
            if (request.path == "/featured")
                record(request);
            std::string body = tracks;
            // The list has one placeholder, in the first track, so only Bob gets an avatar and
            // Carol has none.
            body.replace(body.find("AVATAR"), 6, api.url("/avatar.png"));
            response.set_content(body, "application/json");
        };
        server.Get("/featured", list);
        server.Get("/me/followings/tracks", list);
        server.Get("/me/tracks", [this](const httplib::Request& request, httplib::Response& response) {
            if (authorized(request, response))
                response.set_content("[]", "application/json");
        });
        server.Get(R"(/tracks/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            if (authorized(request, response))
                response.set_content(
                    R"({"id": )" + request.matches[1].str() + R"(, "favoritings_count": 4})", "application/json");
        });
        server.Get(R"(/tracks/(\d+)/comments)", [this](const httplib::Request& request, httplib::Response& response) {
            if (authorized(request, response))
                response.set_content(R"([{"body": "Great", "user": {"username": "Dan"}}])", "application/json");
        });
        server.Post(R"(/tracks/(\d+)/comments)", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response))
                return;
            // commentBody is written from the server's handler, so the write takes the same lock
            // as the request log.
            std::lock_guard lock(m_mutex);
            // Read from the form parameter "comment[body]"; if that field is missing, the value
            // comes back empty.
            commentBody = request.get_param_value("comment[body]");
            response.status = 201;
            response.set_content(R"({"id": 1})", "application/json");
        });
        // POST and DELETE share this handler, so liking and unliking both answer with an empty
        // object once authorized.
        auto like = [this](const httplib::Request& request, httplib::Response& response) {
            if (authorized(request, response))
                response.set_content("{}", "application/json");
        };
        server.Post(R"(/likes/tracks/(\d+))", like);
        server.Delete(R"(/likes/tracks/(\d+))", like);
    }

private:
    // Guards m_received, and commentBody's write in the comment handler.
    std::mutex m_mutex;
    std::vector<std::string> m_received;
};
