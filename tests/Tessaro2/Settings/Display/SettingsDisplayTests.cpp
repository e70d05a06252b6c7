// One frame of the session settings on a real X server: the rows are drawn with their
// values, and the section headers stay legible over the dark main window.

#include "../../Mixer/MixerFixture.h"

#include "KRSessionSettingsViewController.h"

#include "SettledLayout.h"
#include "VNNavigationController.h"
#include "VNTableView.h"

#include <QLabel>
#include <QScreen>
#include <QTest>

TEST(SettingsDisplayTest, FrameShowsTheSessionRows)
{
    mixerTestApplication();
    MainRunLoop::main().resetForTesting();
    KRModel model(Sandbox::resource("KRModel.plist"));
    auto session = std::make_shared<KRSoundSession>(44100, 16, "");
    session->setTitle("Display");
    model.setCurrentSession(session);
    VNNavigationController navigation(KRSessionSettingsViewController::controller(model));
    QWidget* view = navigation.view();
    view->resize(280, 400);
    ASSERT_TRUE(TestSupport::showSettled(view));
    const QImage frame = view->screen()->grabWindow(view->winId()).toImage();
    ASSERT_FALSE(frame.isNull());
    frame.save(QString::fromStdString((TestSupport::home() / "settings.png").string()));
    // The table below the bar is drawn: its rows' text differs from their background.
    std::set<QRgb> colours;
    for (int y = VNNavigationController::kBarHeight + 4; y < 300; y += 3)
        for (int x = 4; x < 276; x += 3)
            colours.insert(frame.pixel(x, y));
    EXPECT_GT(colours.size(), 6u) << "more than a blank area";
    auto* screen = static_cast<KRSessionSettingsViewController*>(navigation.topViewController());
    EXPECT_TRUE(screen->tableView()->isVisible());
    model.stopLiveMonitoring();
    MainRunLoop::main().resetForTesting();
}

// In the main window the settings open in a popover whose ground is the window's dark one:
// the section headers stand on it and draw light, while the rows keep dark text on white.
TEST(SettingsDisplayTest, SectionHeadersOverTheDarkWindowAreLegible)
{
    mixerTestApplication();
    MainRunLoop::main().resetForTesting();
    KRModel model(Sandbox::resource("KRModel.plist"));
    model.setCurrentSession(std::make_shared<KRSoundSession>(44100, 16, ""));
    QWidget window;
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(0x1c, 0x1e, 0x22));
    dark.setColor(QPalette::WindowText, QColor(0xc8, 0xcc, 0xd2));
    window.setPalette(dark);
    window.setAutoFillBackground(true);
    window.resize(300, 420);
    VNNavigationController navigation(KRSessionSettingsViewController::controller(model));
    QWidget* view = navigation.view();
    view->setParent(&window);
    view->setGeometry(10, 10, 280, 400);
    ASSERT_TRUE(TestSupport::showSettled(&window));
    const QImage frame = window.screen()->grabWindow(window.winId()).toImage();
    frame.save(QString::fromStdString((TestSupport::home() / "settings-dark.png").string()));
    auto* screen = static_cast<KRSessionSettingsViewController*>(navigation.topViewController());
    VNTableView* table = screen->tableView();
    // The darkest and the brightest grey inside r.
    const auto greys = [&](QRect r) {
        std::pair<int, int> range { 255, 0 };
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (frame.rect().contains(x, y)) {
                    const int grey = qGray(frame.pixel(x, y));
                    range = { std::min(range.first, grey), std::max(range.second, grey) };
                }
        return range;
    };
    const auto onWindow = [&](QRect r) { return QRect(table->widget()->mapTo(&window, r.topLeft()), r.size()); };
    const QRect header = onWindow(table->rectForHeader(0));
    ASSERT_FALSE(header.isEmpty());
    EXPECT_GT(greys(header).second, 150) << "the first section's header is drawn light on the dark ground";
    EXPECT_LT(greys(onWindow(table->rectForRow({ 0, 0 }))).first, 90) << "its first row keeps dark text on white";
    model.stopLiveMonitoring();
    MainRunLoop::main().resetForTesting();
}
