// The community screen as the X server shows it: a signed-in account beside the black
// sidebar with its rows. TESSARO2_SHOTS=<folder> keeps the frame.

#include "../CommunityTestSupport.h"

#include "CSMainViewController.h"

#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QTest>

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
