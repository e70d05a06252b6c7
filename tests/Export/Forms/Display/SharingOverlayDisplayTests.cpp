/*
 * Checks what the sharing screens draw and how they answer, by showing real windows under a
 * QApplication, grabbing their pixels from the screen and clicking their buttons. The first test
 * runs the YouTube flow with a render that holds on to its completion, reads the dimmed overlay's
 * pixels, then completes with an error and waits for the overlay to go. The second builds the
 * SoundCloud share screen on its own and checks its tags field, its cover and the tags it answers
 * with. The third runs the SoundCloud flow under a root view controller set for the test and put
 * back at its end, with fakes for render, login, uploader and alerts.
 */
#include "KRModel.h"
#include "KRSoundCloudShareViewController.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "SettledLayout.h"
#include "UserDefaults.h"
#include "VNSharingViewController.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class SharingDisplayTest : public ::testing::Test {
protected:
    // One QApplication serves the whole suite. argc and argv are static because QApplication needs
    // them to stay valid while it lives, and the qApp check keeps a second one from being made if
    // the suite is set up again in the same process.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "testExportFormsDisplay";
        static char* argv[] = { name, nullptr };
        if (!qApp)
            new QApplication(argc, argv);
    }
    // The window as the X server shows it; kept beside the test binary for a look by eye.
    static QImage grab(QWidget* window, const QString& name)
    {
        // The grab waits for the layout to settle; without that it could catch a frame drawn
        // before the widgets reach their places.
        EXPECT_TRUE(TestSupport::waitForSettledLayout(window));
        const QImage frame = window->screen()->grabWindow(window->winId()).toImage();
        frame.save(QDir::currentPath() + "/" + name + ".png");
        return frame;
    }
    static int brightPixels(const QImage& frame, const QRect& area)
    {
        int count = 0;
        // Both edges are counted, since QRect's bottom() and right() are the last row and column
        // inside the area.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += qGray(frame.pixel(x, y)) > 200;
        return count;
    }
};

} // namespace

TEST_F(SharingDisplayTest, TheOverlayDimsTheScreenAndDrawsItsBoxUntilTheFlowEnds)
{
    VNViewController root;
    QWidget* window = root.view();
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    window->setPalette(palette);
    window->resize(800, 500);
    ASSERT_TRUE(TestSupport::showSettled(window));

    auto session = std::make_shared<KRSoundSession>();
    session->setTitle("Demo");
    // Holds the render's completion instead of calling it, so the overlay stays up until the test
    // calls pending itself.
    VNSharingViewController::RenderCompletion pending;
    VNSharingViewController::Environment env;
    env.currentSession = [session] { return session; };
    env.stopTransportAndLiveMonitoring = [] {};
    env.startLiveMonitoring = [] {};
    env.render = [&](VNSharingViewController::RenderRequest, VNSharingViewController::RenderCompletion done) {
        pending = std::move(done);
        return VNSharingViewController::RenderControl {};
    };
    env.alert = [](const QString&, const QString&, const QString&) {};
    env.desktop = std::make_shared<RecordingDesktopServices>();
    QPointer<VNSharingViewController> overlay
        = VNSharingViewController::runFlow(VNSharingViewController::Flow::YouTube, &root, env);
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(pending);

    const QImage shown = grab(window, "sharing-overlay");
    const QPoint centre(shown.width() / 2, shown.height() / 2);
    // 140 pixels left of the centre lies on the box: gray below 40 there means the box is drawn
    // dark.
    EXPECT_LT(qGray(shown.pixel(centre.x() - 140, centre.y())), 40) << "the dark box";
    // The corner was painted white (255), so a gray between 120 and 240 shows a dim layer over it,
    // not an opaque one.
    const int corner = qGray(shown.pixel(10, 10));
    EXPECT_GT(corner, 120) << "what lies beneath stays visible";
    EXPECT_LT(corner, 240) << "and is dimmed";
    // A band from 140 left to 140 right of the centre, 10 above to 40 below; more than 20 pixels
    // brighter than 200 means white text was drawn there.
    EXPECT_GT(brightPixels(shown, QRect(centre - QPoint(140, 10), centre + QPoint(140, 40))), 20)
        << "the status text in white";

    // A failed render ends the flow; once the overlay is gone, the same point reads above 240
    // again, the white beneath.
    pending(false, Error { "test", 1, "no graph" });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlay; })) << "the root's delegate let the overlay go";
    const QImage after = grab(window, "sharing-overlay-gone");
    EXPECT_GT(qGray(after.pixel(centre.x() - 140, centre.y())), 240);
}

TEST_F(SharingDisplayTest, TheSoundCloudShareScreenShowsItsFieldsAndCover)
{
    VNSharingViewController::SoundCloudShare proposal;
    proposal.title = "Night Drive";
    proposal.coverImage = Sandbox::resource("Export/CoverImage.png");
    proposal.tags = { "hip hop", "vornak" };
    std::optional<VNSharingViewController::SoundCloudShare> answer;
    int answers = 0;
    // The callback counts its calls, so the count after delete shows that destroying the screen
    // sends no second answer.
    auto* screen = new KRSoundCloudShareViewController(proposal, [&](auto chosen) {
        ++answers;
        answer = std::move(chosen);
    });
    QWidget* window = screen->view();
    window->resize(480, 260);
    ASSERT_TRUE(TestSupport::showSettled(window));
    auto* tags = window->findChild<QLineEdit*>("soundCloudTagsField");
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->text(), "hip hop, vornak");
    auto* cover = window->findChild<QLabel*>("soundCloudCover");
    ASSERT_TRUE(cover);
    const QImage frame = grab(window, "soundcloud-share");
    // The label's top-left, mapped into window coordinates, places its area in the grabbed frame;
    // a saturation above 60 at its centre means coloured pixels, not the grey of an empty label.
    const QRect coverArea(cover->mapTo(window, QPoint(0, 0)), cover->size());
    const QColor middle = frame.pixelColor(coverArea.center());
    EXPECT_GT(middle.saturation(), 60) << "the cover picture is drawn, not a blank label";

    // A doubled space, spaces around a tag and a trailing comma: the answer keeps each tag trimmed
    // and drops the empty last one.
    tags->setText("lo fi,  ambient , ");
    auto* share = window->findChild<QPushButton*>("soundCloudShareButton");
    ASSERT_TRUE(share);
    QTest::mouseClick(share, Qt::LeftButton);
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tags, (std::vector<std::string> { "lo fi", "ambient" }));
    EXPECT_EQ(answer->title, "Night Drive");
    delete screen;
    EXPECT_EQ(answers, 1) << "the answer comes once";
}

TEST_F(SharingDisplayTest, TheShareScreenTakesClicksWhileTheOverlayWaitsForIt)
{
    VNViewController root;
    root.view()->resize(800, 500);
    ASSERT_TRUE(TestSupport::showSettled(root.view()));
    // The flow shows its screens over the global root view controller, so the test's root stands
    // in until the last line puts the previous one back.
    VNViewController* previousRoot = VNViewController::rootViewController();
    VNViewController::setRootViewController(&root);

    auto session = std::make_shared<KRSoundSession>();
    KRModel model { "" };
    VNSharingViewController::Environment env = VNSharingViewController::defaultEnvironment(model);
    env.currentSession = [session] { return session; };
    env.stopTransportAndLiveMonitoring = [] {};
    env.startLiveMonitoring = [] {};
    // The render succeeds at once, and so does the login below, so the flow goes straight on to
    // the share screen.
    env.render = [](VNSharingViewController::RenderRequest, VNSharingViewController::RenderCompletion done) {
        done(true, std::nullopt);
        return VNSharingViewController::RenderControl {};
    };
    env.soundCloudLogin = [](SoundCloudService::Completion done) {
        done(true, {});
        return true;
    };
    std::vector<std::string> chosen;
    // The factory records that it was asked and returns no uploader; the alert checked at the end
    // is the flow's answer to that.
    env.makeUploader = [&](VNSharingViewController::Flow, std::filesystem::path) -> std::shared_ptr<Uploader> {
        chosen.push_back("upload");
        return nullptr;
    };
    std::vector<QString> alerts;
    env.alert = [&](const QString& title, const QString& message, const QString&) {
        alerts.push_back(title + ": " + message);
    };
    // A build with the service's id and secret, or the flow refuses before anything shows.
    UserDefaults::standard().setString("SoundCloudClientID", "display-test-id");
    UserDefaults::standard().setString("SoundCloudClientSecret", "display-test-secret");
    QPointer<VNSharingViewController> overlay
        = VNSharingViewController::runFlow(VNSharingViewController::Flow::SoundCloud, &root, env);
    ASSERT_TRUE(overlay);
    QPushButton* share = nullptr;
    (void)QTest::qWaitFor([&] {
        MainRunLoop::main().drain();
        share = root.view()->findChild<QPushButton*>("soundCloudShareButton");
        return share != nullptr;
    });
    ASSERT_TRUE(share) << "the share screen is up";
    EXPECT_TRUE(overlay->view()->isHidden()) << "the overlay steps aside";
    grab(root.view(), "soundcloud-share-over-root");
    QTest::mouseClick(share, Qt::LeftButton);
    EXPECT_EQ(chosen, std::vector<std::string> { "upload" }) << "the click reached the share screen";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlay; }));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Sharing failed: This service takes no uploads");
    VNViewController::setRootViewController(previousRoot);
}
