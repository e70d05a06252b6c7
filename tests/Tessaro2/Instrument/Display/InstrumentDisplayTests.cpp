// The instrument screens as the X server shows them: a frame grab of the pads with one
// pad held and of the metronome at rest. TESSARO2_SHOTS=<folder> keeps the frames.

#include "../InstrumentTestSupport.h"

#include "DLMIDIAudioUnit.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLPad.h"
#include "MetronomeBarView.h"
#include "MetronomeViewController.h"
#include "SettledLayout.h"

#include <QScreen>
#include <QTest>

using namespace InstrumentTestEvents;

namespace {

// Grabs the window as the screen shows it, by its native id, in one format so every pixel read
// compares the same way.
QImage grab(QWidget* window, const char* name)
{
    const QImage frame = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    // Saves the frame only when TESSARO2_SHOTS names a folder; otherwise nothing is written.
    if (const char* folder = std::getenv("TESSARO2_SHOTS"))
        frame.save(QString(folder) + "/" + name);
    return frame;
}

bool near(QRgb pixel, QColor colour)
{
    // Each channel must differ by less than 24: a red of 0xe0 against 0xf0 differs by 16 and
    // passes, one of 0xd8 differs by 24 and fails.
    return std::abs(qRed(pixel) - colour.red()) < 24 && std::abs(qGreen(pixel) - colour.green()) < 24
        && std::abs(qBlue(pixel) - colour.blue()) < 24;
}

} // namespace

TEST_F(InstrumentTest, TheHeldPadIsLitAndTheOthersAreNot)
{
    auto instrument = std::make_shared<DLMIDIAudioUnit>();
    DLMIDIConfigurationViewController screen("drums", *model);
    screen.setInstrumentSource([instrument] { return instrument; });
    QWidget* window = screen.view();
    window->resize(560, 400);
    ASSERT_TRUE(TestSupport::showSettled(window));
    DLPadsView* pads = screen.padsView();
    press(pads, QRectF(pads->pad(5)->geometry()).center());
    // Waits for the held look to be laid out and painted before the grab, so the frame shows pad 5
    // pressed.
    ASSERT_TRUE(TestSupport::waitForSettledLayout(window));
    const QImage frame = grab(window, "pads.png");
    // Lets go only after the grab so the pad is held in the frame and not left held after the
    // test.
    release(pads, QRectF(pads->pad(5)->geometry()).center());

    // A point inside each pad, clear of its number and key.
    auto probe = [&](int pad) {
        const QRect r = pads->pad(pad)->geometry();
        // Probes at half the width and a third of the height, mapped from the pads to the window
        // that was grabbed: a 100 by 100 pad at (0, 0) is read at (50, 33).
        return frame.pixel(pads->mapTo(window, QPoint(r.x() + r.width() / 2, r.y() + r.height() / 3)));
    };
    EXPECT_TRUE(near(probe(5), QColor(0xf0, 0xa0, 0x30)));
    for (int pad : { 0, 4, 6, 15 })
        EXPECT_TRUE(near(probe(pad), QColor(0x3a, 0x3f, 0x47))) << pad;
    window->hide();
}

TEST_F(InstrumentTest, TheMetronomeBarRestsInTheMiddle)
{
    MetronomeViewController screen(*model);
    QWidget* window = screen.view();
    window->resize(360, 230);
    ASSERT_TRUE(TestSupport::showSettled(window));
    const QImage frame = grab(window, "metronome.png");
    MetronomeBarView* bar = screen.metronomeView();
    const QPoint middle = bar->mapTo(window, QPoint(bar->width() / 2, bar->height() / 2));
    // An eighth of the way across, away from the middle, must show the bar's resting colour, not
    // the lit one.
    const QPoint side = bar->mapTo(window, QPoint(bar->width() / 8, bar->height() / 2));
    EXPECT_TRUE(near(frame.pixel(middle), QColor(0xf0, 0xa0, 0x30)));
    EXPECT_TRUE(near(frame.pixel(side), QColor(0x26, 0x29, 0x2e)));
    window->hide();
}
