// One frame of the session settings on a real X server: the rows are drawn with their
// values.

#include "../../Mixer/MixerFixture.h"

#include "KRSessionSettingsViewController.h"

#include "VNNavigationController.h"
#include "VNTableView.h"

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
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    QTest::qWait(300);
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
