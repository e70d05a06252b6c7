// One frame of the mixer on a real X server: two buses and three tracks.

#include "../MixerFixture.h"

#include "KRMixerViewController.h"
#include "KRTrackOutputViewController.h"
#include "KRTrackViewController.h"
#include "KRVolumeCell.h"
#include "SettledLayout.h"
#include "VNRotatingButton.h"

#include <QDir>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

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
    QTest::qWait(300);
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
