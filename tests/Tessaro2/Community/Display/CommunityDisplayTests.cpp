// The community screen as the X server shows it: a signed-in account beside the black
// sidebar with its rows; opened from the root window as the application opens it, its
// keys, and its sign-in in sight at the screen's size and at scale factor 2.
// TESSARO2_SHOTS=<folder> keeps the frames.

#include "../../../Editors/Display/ScaledRun.h"
#include "../CommunityTestSupport.h"
#include "SettledLayout.h"

#include "CSListViewController.h"
#include "CSMainViewController.h"
#include "CSTrackViewController.h"
#include "KRModel.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <algorithm>

namespace {

// The root screen in a window filling the screen, and the community presented over it by
// the root window's Community command.
class CommunityWindowTest : public CommunityTest {
protected:
    void SetUp() override
    {
        CommunityTest::SetUp();
        QWidget* window = root.view();
        window->resize(QGuiApplication::primaryScreen()->availableSize());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        VNViewController::setRootViewController(&root);
        registerCommunityScreens(KRScreenRegistry::shared(), KRModel::sharedModel());
    }
    void TearDown() override
    {
        if (auto* shown = qobject_cast<CSMainViewController*>(root.presentedViewController()))
            shown->doneAction()->trigger();
        waitFor([&] { return !root.presentedViewController(); }, 5);
        VNViewController::setRootViewController(nullptr);
        CommunityTest::TearDown();
    }
    CSMainViewController* open()
    {
        if (!KRScreenRegistry::shared().present(KRScreenName::Community, {}))
            return nullptr;
        auto* community = qobject_cast<CSMainViewController*>(root.presentedViewController());
        if (community && !QTest::qWaitForWindowActive(community->view()->window()))
            return nullptr;
        return community;
    }
    // Return on the first song of the list shown: its page opens.
    void openFirstSong(CSMainViewController& community)
    {
        CSListViewController* list = community.subController();
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitFor([&] { return list->tableView()->count() == 2; }));
        list->tableView()->setFocus();
        list->tableView()->setCurrentRow(0);
        QTest::keyClick(list->tableView(), Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return list->isShowingTrack() && requestsTo("/tracks/7/comments") > 0; }));
    }
    void keep(CSMainViewController& community, const char* name)
    {
        QWidget* dialog = community.view()->window();
        if (const char* folder = std::getenv("TESSARO2_SHOTS"))
            dialog->grab().save(QString("%1/%2-%3x.png").arg(folder, name).arg(dialog->devicePixelRatio()));
    }

    VNViewController root;
};

} // namespace

// Return on a song opens it and nothing else: the key is the list's, not the dialog's
// default button's (Like, once it had the keyboard), and the keyboard goes on to Play.
TEST_F(CommunityWindowTest, ReturnOnASongOpensItAndLikesNothing)
{
    signIn();
    CSMainViewController* community = open();
    ASSERT_NE(community, nullptr);
    openFirstSong(*community);
    if (HasFatalFailure())
        return;
    CSListViewController* list = community->subController();
    waitFor([] { return false; }, 0.5);
    std::string asked;
    for (const std::string& request : received())
        asked += request + "; ";
    EXPECT_TRUE(list->isShowingTrack());
    EXPECT_EQ(requestsTo("/likes/tracks/7"), 0) << asked;
    EXPECT_EQ(community->trackViewController()->titleLabel()->text(), "First Light");
    EXPECT_EQ(QApplication::focusWidget(), community->trackViewController()->keyboardTarget());
    keep(*community, "community-song");
}

// "Get started now" had the keyboard and became "Log out" with the sign-in: it is no
// default button for that. Return in the comment field posts the comment and goes no
// further; a Return that no control takes (the song left with Back) does nothing: the
// user stays signed in.
TEST_F(CommunityWindowTest, ReturnInTheCommentPostsItAndKeepsTheSignIn)
{
    CSMainViewController* community = open();
    ASSERT_NE(community, nullptr);
    auto* login = community->view()->findChild<QPushButton*>("loginButton");
    ASSERT_NE(login, nullptr);
    ASSERT_EQ(login->text(), "Get started now");
    QTest::mouseClick(login, Qt::LeftButton);
    login->setFocus(Qt::TabFocusReason);
    signIn();
    ASSERT_TRUE(waitFor([&] { return login->text() == "Log out"; }));
    EXPECT_FALSE(login->isDefault());

    openFirstSong(*community);
    if (HasFatalFailure())
        return;
    QLineEdit* comment = community->trackViewController()->commentField();
    comment->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(comment, "Lovely");
    QTest::keyClick(comment, Qt::Key_Return);
    const auto posted = [&] {
        const std::vector<std::string> asked = received();
        return std::count(asked.begin(), asked.end(), "POST /tracks/7/comments");
    };
    EXPECT_TRUE(waitFor([&] { return posted() == 1 && comment->text().isEmpty(); })) << "the comment was not posted";
    EXPECT_EQ(commentBody, "Lovely");
    waitFor([] { return false; }, 0.3);
    EXPECT_TRUE(CSCommunityService::shared().isSignedIn());
    EXPECT_EQ(login->text(), "Log out");

    community->backAction()->trigger();
    QTest::keyClick(community->view()->window(), Qt::Key_Return);
    waitFor([] { return false; }, 0.3);
    EXPECT_TRUE(CSCommunityService::shared().isSignedIn());
    EXPECT_EQ(root.presentedViewController(), community);
}

// The connection error over the community has the keyboard on its OK; Escape closes the
// alert alone, also once the desktop handed the keyboard to the community behind it: an
// Escape typed there (the community's Done key) closes nothing, and the alert takes the
// keyboard back. Keys go the platform's way, to the window that has the keyboard.
TEST_F(CommunityWindowTest, EscapeClosesTheAlertAndNotTheCommunityBehindIt)
{
    VNAlertView::setPresenter([this](VNAlertView* alert) {
        alerts.push_back(alert);
        alert->open();
    });
    signIn();
    CSMainViewController* community = open();
    ASSERT_NE(community, nullptr);
    QWidget* window = community->view()->window();
    for (const bool handedBehind : { false, true }) {
        SCOPED_TRACE(handedBehind ? "keyboard handed to the community" : "keyboard in the alert");
        community->navTable()->setFocus(Qt::OtherFocusReason);
        meStatus = 500;
        const size_t before = alerts.size();
        community->requestMe();
        ASSERT_TRUE(waitFor([&] { return alerts.size() > before && alerts.back()->isVisible(); }));
        QPointer<VNAlertView> alert = alerts.back();
        EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(0); }, 5))
            << "the keyboard is not on the alert's OK";
        EXPECT_EQ(alert->defaultButtonIndex(), 0);
        if (handedBehind) {
            window->activateWindow();
            ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }, 5));
            ASSERT_EQ(QApplication::focusWidget(), community->navTable());
            QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
            waitFor([] { return false; }, 0.3);
            ASSERT_EQ(root.presentedViewController(), community) << "Escape closed the community";
            EXPECT_TRUE(alert && alert->isVisible()) << "an Escape typed behind the alert answered it";
            EXPECT_TRUE(waitFor(
                [&] {
                    return QApplication::activeWindow() == alert
                        && QApplication::focusWidget() == alert->buttonAtIndex(0);
                },
                5))
                << "the alert did not take the keyboard back";
        }
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
        EXPECT_TRUE(waitFor([&] { return !alert || !alert->isVisible(); }, 5)) << "Escape left the alert up";
        waitFor([] { return false; }, 0.3);
        ASSERT_EQ(root.presentedViewController(), community) << "Escape closed the community";
        EXPECT_TRUE(window->isVisible());
        meStatus = 200;
        signIn();
    }
    // Answered and gone: nothing left for the fixture to close.
    alerts.clear();
}

// Signed out, the invitation to join, its "Get started now" and the service's credit at the
// bottom are in sight when the community opens over a window that fills the screen,
// without scrolling the sidebar; the dialog is named for screen readers.
TEST_F(CommunityWindowTest, TheSignInIsInSightWhenTheCommunityOpens)
{
    CSMainViewController* community = open();
    ASSERT_NE(community, nullptr);
    QWidget* dialog = community->view()->window();
    ASSERT_TRUE(TestSupport::waitForSettledLayout(dialog, 30, [&] { loop.runPending(); }));
    keep(*community, "community-signin");
    EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));
    auto* sidebar = community->view()->findChild<QScrollArea*>("sideBarScrollview");
    ASSERT_NE(sidebar, nullptr);
    auto* login = community->view()->findChild<QPushButton*>("loginButton");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->text(), "Get started now");
    QAccessibleInterface* named = QAccessible::queryAccessibleInterface(dialog);
    ASSERT_NE(named, nullptr);
    EXPECT_FALSE(named->text(QAccessible::Name).isEmpty()) << "the community's dialog has no name";
    auto* poweredBy = community->view()->findChild<QLabel*>("poweredByLabel");
    auto* service = community->view()->findChild<QLabel*>("soundCloudLabel");
    ASSERT_TRUE(poweredBy && service);
    for (QWidget* shown : { static_cast<QWidget*>(login), community->joinMessageView(),
             static_cast<QWidget*>(poweredBy), static_cast<QWidget*>(service) }) {
        ASSERT_TRUE(shown->isVisible());
        const QRect inSidebar(shown->mapTo(sidebar->viewport(), QPoint(0, 0)), shown->size());
        EXPECT_TRUE(sidebar->viewport()->rect().contains(inSidebar))
            << shown->objectName().toStdString() << " at y " << inSidebar.y() << " to " << inSidebar.bottom()
            << " of a sidebar " << sidebar->viewport()->height() << " high";
    }
}

TEST(CommunityScaled, TheSignInIsInSightAtScaleFactorTwo)
{
    if (std::getenv("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    std::string output;
    EXPECT_EQ(runAtScaleFactorTwo("CommunityWindowTest.TheSignInIsInSight*", &output), 0) << output;
}

TEST_F(CommunityTest, TheSidebarIsBlackWithWhiteRowsAndTheAccountShows)
{
    signIn();
    CSMainViewController screen(CSMainViewController::Environment {});
    QWidget* window = screen.view();
    window->resize(1024, 768);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    screen.requestMe();
    ASSERT_TRUE(waitFor([&] { return screen.userLabel()->text() == "Alice"; }));
    ASSERT_TRUE(TestSupport::waitForSettledLayout(window));
    const QImage frame = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    if (const char* folder = std::getenv("TESSARO2_SHOTS"))
        frame.save(QString(folder) + "/community.png");

    // The "My Activity" row: black around white text.
    QListWidget* nav = screen.navTable();
    const QRect row = nav->visualItemRect(nav->item(CSMainViewController::MyActivity));
    const QRect inWindow(nav->mapTo(window, row.topLeft()), row.size());
    int white = 0, black = 0;
    for (int y = inWindow.top() + 2; y < inWindow.bottom() - 2; ++y)
        for (int x = inWindow.left(); x < inWindow.left() + 120; ++x) {
            const QRgb pixel = frame.pixel(x, y);
            white += qGray(pixel) > 200;
            black += qGray(pixel) < 30;
        }
    EXPECT_GT(white, 20) << "the row's text";
    EXPECT_GT(black, white * 3) << "the row's background";

    // The account panel's name is drawn in white on black.
    QLabel* name = screen.userLabel();
    ASSERT_TRUE(name->isVisible());
    const QRect label(name->mapTo(window, QPoint(0, 0)), name->size());
    int bright = 0;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            bright += qGray(frame.pixel(x, y)) > 200;
    EXPECT_GT(bright, 10);
    window->hide();
}
