#include "SettledLayout.h"
#include "VNBlockAlertView.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"
#include "VNWrappingLabel.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

bool isAccent(QColor c) { return c.red() < 120 && c.green() > 150 && c.blue() > 170; }

// A window on a real X server holding a knob, a fader and a meter, checked through
// frames grabbed from the screen.
class WidgetWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "testWidgetsDisplay";
        static char* argv[] = { name, nullptr };
        if (!qApp)
            new QApplication(argc, argv);
    }
    void SetUp() override
    {
        window.resize(300, 300);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(0x10, 0x10, 0x10));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        knob = new VNRotatingButton(&window);
        knob->setGeometry(20, 20, 64, 64);
        fader = new VNSlidingButton(&window);
        fader->setGeometry(120, 20, 40, 240);
        meter = new VNVolumeLevelIndicator(&window);
        meter->setImage(VNImage::named("meterBackground.png"));
        meter->setHighlightedImage(VNImage::named("meterBar.png"));
        meter->setIsMainVolume(true);
        meter->setGeometry(200, 20, 12, 240);
        ASSERT_TRUE(TestSupport::showSettled(&window));
        meter->startUpdating();
    }
    QImage frame()
    {
        // The knob's and the fader's 0.2 s animations end and the server takes the repaint.
        EXPECT_TRUE(TestSupport::waitForSettledLayout(&window));
        return window.screen()->grabWindow(window.winId()).toImage();
    }
    QWidget window;
    VNRotatingButton* knob = nullptr;
    VNSlidingButton* fader = nullptr;
    VNVolumeLevelIndicator* meter = nullptr;
};

TEST_F(WidgetWindowTest, FrameShowsTheKnobPointerTheFaderThumbAndTheMeterBar)
{
    knob->setAngle(0);
    fader->setValue(0.5f);
    meter->setValue(0.5, true);
    QImage shot = frame();
    ASSERT_FALSE(shot.isNull());
    const double ratio = shot.devicePixelRatio();
    auto at = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };

    EXPECT_TRUE(isAccent(at(52, 36))) << "knob pointer up";
    EXPECT_FALSE(isAccent(at(68, 52)));
    // Thumb 40 x 22 at y round(218 * 0.5) = 109; its accent line is 11 points down.
    EXPECT_TRUE(isAccent(at(140, 20 + 109 + 11))) << "fader thumb";
    EXPECT_FALSE(isAccent(at(140, 40)));
    // The bar fills the lower half of the meter; the upper half is the dark well.
    const QColor bar = at(206, 20 + 230);
    EXPECT_GT(bar.green(), 120);
    const QColor well = at(206, 20 + 60);
    EXPECT_LT(well.green(), 80);
    EXPECT_LT(well.red(), 80);

    knob->setAngle(M_PI / 2);
    shot = frame();
    EXPECT_TRUE(isAccent(at(68, 52))) << "knob pointer right";
    EXPECT_FALSE(isAccent(at(52, 36)));
}

// The alert a session's open shows about its damaged files, on the screen: each file's
// name reads whole on a line of its own and every line is shown.
TEST_F(WidgetWindowTest, AnAlertShowsEachFileNameWholeOnItsLine)
{
    const QStringList names = { "t0-s0-c0.wav (2000 samples)", "t1-s12-c1-the-long-take.wav (1 sample)" };
    const QString message = "Audio files of this session hold samples no recording can hold (not numbers, or louder "
                            "than +120 dBFS). They play and export as silence:\n"
        + names.join("\n");
    auto* alert = new VNBlockAlertView("Session", message, nullptr, "OK", {});
    alert->show(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    ASSERT_TRUE(TestSupport::waitForSettledLayout(alert)) << "the alert's layout never settled";
    alert->screen()->grabWindow(alert->winId()).toImage().save(QDir::currentPath() + "/alert-file-names.png");
    VNWrappingLabel* label = nullptr;
    for (auto* each : alert->findChildren<VNWrappingLabel*>())
        label = each->text() == message ? each : label;
    ASSERT_TRUE(label);
    const QStringList lines = label->linesForWidth(label->contentsRect().width());
    for (const QString& name : names)
        EXPECT_TRUE(lines.contains(name)) << lines.join(" | ").toStdString();
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    alert->reject();
}

} // namespace
