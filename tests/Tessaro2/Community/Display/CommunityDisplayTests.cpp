// The community screen as the X server shows it: a signed-in account beside the black
// sidebar with its rows; opened from the root window as the application opens it, its
// keys, and its sign-in in sight at the screen's size and at scale factor 2.
// TESSARO2_SHOTS=<folder> keeps the frames.

#include "../../../Editors/Display/ScaledRun.h"
#include "../CommunityTestSupport.h"

#include "CSListViewController.h"
#include "CSMainViewController.h"
#include "CSTrackViewController.h"
#include "KRModel.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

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
    CSListViewController* list = community->subController();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitFor([&] { return list->tableView()->count() == 2; }));
    list->tableView()->setFocus();
    list->tableView()->setCurrentRow(0);
    QTest::keyClick(list->tableView(), Qt::Key_Return);
    waitFor([&] { return list->isShowingTrack() && requestsTo("/tracks/7/comments") > 0; });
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

// Signed out, the invitation to join and its "Get started now" are in sight when the
// community opens over a window that fills the screen, without scrolling the sidebar.
TEST_F(CommunityWindowTest, TheSignInIsInSightWhenTheCommunityOpens)
{
    CSMainViewController* community = open();
    ASSERT_NE(community, nullptr);
    waitFor([] { return false; }, 0.3);
    keep(*community, "community-signin");
    QWidget* dialog = community->view()->window();
    EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));
    auto* sidebar = community->view()->findChild<QScrollArea*>("sideBarScrollview");
    ASSERT_NE(sidebar, nullptr);
    auto* login = community->view()->findChild<QPushButton*>("loginButton");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->text(), "Get started now");
    for (QWidget* shown : { static_cast<QWidget*>(login), community->joinMessageView() }) {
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
    QTest::qWait(100);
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
