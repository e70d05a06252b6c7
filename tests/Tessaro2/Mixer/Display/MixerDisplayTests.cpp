// The mixer on a real X server: one frame of two buses and three tracks, and the mixer in
// the application's window at scale factors 1 and 2.

#include "../MixerFixture.h"

#include "KRCommands.h"
#include "KRMainViewController.h"
#include "KRMainWindow.h"
#include "KRMixerViewController.h"
#include "KRTrackOutputViewController.h"
#include "KRTrackViewController.h"
#include "KRVolumeCell.h"
#include "SettledLayout.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <unistd.h>

namespace {

class MixerDisplayTest : public MixerFixture { };

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

} // namespace

TEST_F(MixerDisplayTest, FrameShowsTwoBusesThreeTracksAndNewTrack)
{
    auto drums = model->addBus("Drums");
    auto keys = model->addBus("");
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    for (const char* name : { "Kick", "Guitar", "Vocals" })
        tracks.push_back(addTrack(KRTrackTypeMono, name));
    model->setTrackOutput(tracks[0], drums->name());
    model->setSends({ keys->name() }, tracks[1]);
    model->setVolume(0.5f, tracks[2]);
    model->setLeftPan(-0.5f, tracks[2]);
    drain();

    KRMixerViewController mixer(*model);
    QWidget window;
    const int W = KRBusViewController::kWidth;
    window.resize(6 * W + 20, KRBusViewController::kHeight + 24);
    mixer.view()->setParent(&window);
    mixer.view()->setGeometry(window.rect());
    ASSERT_TRUE(TestSupport::showSettled(&window));
    const QImage frame = window.screen()->grabWindow(window.winId()).toImage();
    ASSERT_FALSE(frame.isNull());
    frame.save(QString::fromStdString((TestSupport::home() / "mixer.png").string()));
    // Every strip is drawn where the layout puts it: the strip background inside each of
    // the five strips, the translucent NEW TRACK strip after them, the mixer's own
    // background beyond.
    const QColor strip(0x24, 0x27, 0x2c);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(at(frame, i * W + 4, 160), strip) << "strip " << i;
    const QColor newTrack = at(frame, 5 * W + 4, 160);
    EXPECT_NE(newTrack, strip) << "NEW TRACK is translucent";
    EXPECT_LT(newTrack.lightness(), strip.lightness() + 4);
    // The fader thumbs stand at their levels: the third track's lower than the others'.
    auto thumbTop = [&](int stripIndex) {
        for (int y = 280; y < 530; ++y)
            if (at(frame, stripIndex * W + 40, y).lightness() > 120)
                return y;
        return -1;
    };
    EXPECT_GT(thumbTop(4), thumbTop(3) + 20);
}

// The translucent NEW TRACK strip and the strips dimmed while one is rearranged are drawn
// whole, their colour bands included: what was on the screen under a band before (the
// delete button beside the strip being rearranged, the timeline before the mixer) never
// stays there.
TEST_F(MixerDisplayTest, BandsOfTranslucentStripsLeaveNothingOfWhatWasUnderThem)
{
    addTrack(KRTrackTypeMono, "Kick");
    addTrack(KRTrackTypeMono, "Snare");
    drain();
    KRMixerViewController mixer(*model);
    QWidget window;
    const int W = KRBusViewController::kWidth;
    window.resize(4 * W, KRBusViewController::kHeight);
    mixer.view()->setParent(&window);
    mixer.view()->setGeometry(window.rect());
    ASSERT_TRUE(TestSupport::showSettled(&window));
    auto grab = [&] { return window.screen()->grabWindow(window.winId()).toImage(); };
    // A band (y 30 to 40) is one colour from end to end, wherever the delete button (at
    // the rearranged strip's right, 48 pixels square) was or was not; the NEW TRACK strip's
    // (the third) has no colour of its own and reads as the strip just under it (y 42).
    auto expectWholeBand = [&](const QImage& frame, int strip, const char* when, int fromX = 0) {
        const QColor band = at(frame, strip * W + W / 2, 35);
        if (strip == 2) {
            EXPECT_EQ(band, at(frame, strip * W + W / 2, 42)) << when;
        }
        for (int x : { 4, 20, 40, W - 20 }) { // clear of the rearranged strip's shadow
            if (x >= fromX) {
                EXPECT_EQ(at(frame, strip * W + x, 35), band) << when << ": strip " << strip << " at x " << x;
            }
        }
    };
    expectWholeBand(grab(), 2, "opened");

    mixer.edit(qobject_cast<KRTrackViewController*>(mixer.strips().at(1)));
    ASSERT_TRUE(TestSupport::waitForSettledLayout(&window));
    const QImage editing = grab();
    expectWholeBand(editing, 0, "rearranging");
    expectWholeBand(editing, 2, "rearranging", 48); // beside the delete button

    mixer.cancel();
    ASSERT_TRUE(TestSupport::waitForSettledLayout(&window));
    loop.advance(1.0);
    ASSERT_TRUE(TestSupport::waitForSettledLayout(&window));
    const QImage after = grab();
    after.save(QString::fromStdString((TestSupport::home() / "mixer-after-editing.png").string()));
    for (int strip : { 0, 1, 2 })
        expectWholeBand(after, strip, "after");
}

// The routing screen's send row shows its level knob whole inside the row: the knob's
// box has the row's ground at its top and bottom edges but for the round knob touching
// them, not the middle of a larger knob cut off there.
TEST_F(MixerDisplayTest, TheSendRowShowsItsLevelKnobWhole)
{
    auto track = addTrack(KRTrackTypeMono, "Kick");
    auto bus = model->addBus("Reverb");
    drain();
    model->setSends({ bus->name() }, track);
    drain();
    KRTrackOutputViewController screen(*model, track);
    QWidget* view = screen.view();
    view->resize(280, 300);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    screen.tableView()->reloadData();
    ASSERT_TRUE(TestSupport::waitForSettledLayout(view)) << "the routing screen never settled after its reload";
    const QImage frame = view->screen()->grabWindow(view->winId()).toImage();
    frame.save(QDir::currentPath() + "/routing-send.png");
    auto* row = qobject_cast<KRVolumeCell*>(screen.tableView()->cellForRow({ 1, 0 }));
    ASSERT_TRUE(row);
    const QRect box(row->knob()->mapTo(view, QPoint(0, 0)), row->knob()->size());
    ASSERT_TRUE(frame.rect().contains(box));
    const QColor ground = at(frame, box.left() - 2, box.top());
    for (const int y : { box.top(), box.bottom() }) {
        int covered = 0;
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = at(frame, x, y);
            covered += std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                    + std::abs(c.blue() - ground.blue())
                > 24;
        }
        EXPECT_LT(covered, box.width() / 2) << "the knob's edge row at y " << y;
    }
}

namespace {

// The mixer in the root window as the application opens it on its screen: 1200 x 760 on the
// usual 1280 x 800 screen. The suite runs again at scale factor 2 on a 1920 x 1080 screen,
// where the window (944 x 500 points) is lower than a strip.
class MixerInTheWindowTest : public MixerDisplayTest {
protected:
    void SetUp() override
    {
        MixerDisplayTest::SetUp();
        registerMixerScreens(KRScreenRegistry::shared(), *model);
        root = new KRMainViewController(*model, KRScreenRegistry::shared());
        window = std::make_unique<KRMainWindow>(root);
    }
    void TearDown() override
    {
        window.reset(); // the root's view goes with the window
        delete root;
        MixerDisplayTest::TearDown();
    }
    bool settle()
    {
        return TestSupport::waitForSettledLayout(window.get(), 30, [this] { drain(); });
    }
    QImage grab() const { return window->screen()->grabWindow(window->winId()).toImage(); }
    // Whether w lies whole inside the view of every scroll area that holds it.
    static bool inSight(QWidget* w)
    {
        for (QWidget* holder = w->parentWidget(); holder; holder = holder->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(holder)) {
                const QRect inView(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
                if (!area->viewport()->rect().contains(inView))
                    return false;
            }
        return true;
    }

    KRMainViewController* root = nullptr;
    std::unique_ptr<KRMainWindow> window;
};

} // namespace

// Every fader keeps travel a hand can use, measured on the screen in device pixels: each
// whole dB from -12 dB up to 0 dB takes 3 points of it or more (the one about -12 dB is the
// narrowest, the fader being linear in amplitude). Where the window is lower than a strip the
// mixer scrolls up and down rather than shorten the faders, and the keyboard, moving onto the
// last strip's fader, brings it whole into sight. At the usual size nothing scrolls and the
// strips take the mixer's height, as they always did.
TEST_F(MixerInTheWindowTest, EveryFaderKeepsItsTravelAndTheKeyboardBringsTheLastIntoSight)
{
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    for (int i = 0; i < 8; ++i)
        addTrack();
    const auto last = session->tracks().back();
    ASSERT_TRUE(TestSupport::showSettled(window.get(), [this] { drain(); }));
    EXPECT_EQ(window->size(), KRMainWindow::initialSize(window->screen()->availableGeometry().size()));
    ASSERT_DOUBLE_EQ(window->devicePixelRatio(), scale);
    root->commands()->toggleEditor()->trigger();
    auto* mixer = root->findChild<KRMixerViewController*>();
    ASSERT_NE(mixer, nullptr);
    ASSERT_TRUE(settle());

    QScrollArea* scroll = mixer->scrollView();
    const int viewHeight = scroll->viewport()->height();
    const int least = KRBusViewController::minimumHeight();
    if (scale > 1) {
        EXPECT_LT(viewHeight, least) << "the case of a window lower than a strip";
    } else {
        EXPECT_GE(viewHeight, least) << "the usual window holds its strips whole";
    }
    EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), viewHeight < least);
    for (KRBusViewController* strip : mixer->strips())
        EXPECT_EQ(strip->view()->height(), std::max(viewHeight, least));

    // From the last strip's control before its fader (given the keyboard by a click, which
    // scrolls nothing), Tab moves onto the fader, out of sight to the right.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    VNSlidingButton* fader = mixer->strips().back()->volumeButton();
    QWidget* before = fader->previousInFocusChain();
    while (before != fader && !((before->focusPolicy() & Qt::TabFocus) && before->isVisible() && before->isEnabled()))
        before = before->previousInFocusChain();
    ASSERT_NE(before, fader);
    scroll->horizontalScrollBar()->setValue(0);
    scroll->verticalScrollBar()->setValue(0);
    before->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(inSight(fader));
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(fader->hasFocus());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(inSight(fader));

    // Scrolled down to its end, the mixer shows the strips' bottom row.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    ASSERT_TRUE(settle());
    QLabel* name = qobject_cast<KRTrackViewController*>(mixer->strips().back())->lblTrackTitle();
    EXPECT_LE(name->mapTo(scroll->viewport(), QPoint(0, name->height())).y(), scroll->viewport()->height());

    // The thumb's top on the screen at a volume, in device pixels.
    auto thumbTop = [&](float volume) {
        model->setVolume(volume, last);
        drain();
        EXPECT_TRUE(settle());
        const QImage frame = grab();
        const QRect rect(fader->mapTo(window.get(), QPoint(0, 0)), fader->size());
        const int x = int(std::lround((rect.left() + rect.width() / 2.0) * scale));
        for (int y = int(rect.top() * scale); y < int((rect.bottom() + 1) * scale); ++y)
            if (at(frame, x, y).lightness() > 120)
                return y;
        return -1;
    };
    const int top = thumbTop(1.0f);
    const int minus12 = thumbTop(std::pow(10.0f, -12.0f / 20));
    const int bottom = thumbTop(0.0f);
    ASSERT_GE(top, 0);
    ASSERT_GT(bottom, top);
    const double travel = bottom - top;
    const double narrowestDB = std::pow(10.0, -11.5 / 20) - std::pow(10.0, -12.5 / 20);
    EXPECT_GE(travel * narrowestDB, 3 * scale) << "a travel of " << travel << " device pixels";
    EXPECT_NEAR(minus12 - top, travel * (1 - std::pow(10.0, -12.0 / 20)), 1.5 * scale)
        << "-12 dB lies where the fader's law puts it";

    // A window smaller than the root screen's least size scrolls around it, the mixer inside
    // it. The keyboard handed to the fader otherwise than by Tab (as the kit hands it over
    // when the control that had it goes, or a closing popover gives it back) brings the fader
    // into sight through both.
    window->resize(640, 360);
    ASSERT_TRUE(settle());
    auto* around = qobject_cast<QScrollArea*>(window->centralWidget());
    ASSERT_NE(around, nullptr);
    for (QScrollArea* area : { scroll, around })
        for (QScrollBar* bar : { area->horizontalScrollBar(), area->verticalScrollBar() })
            bar->setValue(0);
    before->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(inSight(fader));
    fader->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(inSight(fader));
    EXPECT_GT(around->verticalScrollBar()->value(), 0) << "the window scrolled too";
}

TEST(MixerInTheWindowScaled, AtScaleFactorTwoOnA1080LineScreen)
{
    if (std::getenv("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    std::string output;
    const int status = TestSupport::run("TESSARO2_XVFB_SCREEN=1920x1080x24 QT_SCALE_FACTOR=2 "
                                        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" '" TESSARO2_SOURCE_DIR
                                        "/scripts/with-xvfb' /proc/"
            + std::to_string(getpid()) + "/exe --gtest_filter='MixerInTheWindowTest.*' 2>&1",
        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
