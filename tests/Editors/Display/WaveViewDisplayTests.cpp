#include "../WaveViewFixture.h"
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KROpenGLView.h"
#include "KRTimeRuler.h"
#include "ScaledRun.h"
#include "SettledLayout.h"
#include "TestSupport.h"
#include "VNViewController.h"

#include <QAccessible>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <functional>
#include <unistd.h>
#include <utility>

namespace {

double scale() { return qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble(); }

struct ShownWaveView : WaveViewFixture {
    explicit ShownWaveView(int tracks)
        : WaveViewFixture(tracks, QSize(800, 500))
    {
        // Mesa's software driver is kept loaded so the leak check can name what it keeps.
        static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
        (void)driver;
        EXPECT_TRUE(TestSupport::showSettled(controller->view()));
        controller->viewDidAppear(false);
    }
    QImage grab()
    {
        loop.drain();
        return controller->glView()->grabFramebuffer();
    }
};

bool near(QColor c, QColor expected, int tolerance = 2)
{
    return std::abs(c.red() - expected.red()) <= tolerance && std::abs(c.green() - expected.green()) <= tolerance
        && std::abs(c.blue() - expected.blue()) <= tolerance;
}

bool nearColor(QColor c, QColor expected) { return near(c, expected); }

#define EXPECT_PIXEL(image, x, y, expected)                                                                            \
    EXPECT_PRED2(nearColor, (image).pixelColor(int(x), int(y)), expected) << "at " << int(x) << "," << int(y)

// Where a ruler shows its background: below its labels, halfway between two ticks.
double quietX(const std::vector<KRRulerTick>& ticks, double width)
{
    if (ticks.size() >= 2)
        return (ticks[0].x + ticks[1].x) / 2;
    return ticks.empty() || ticks[0].x > width / 2 ? 3 : width - 3;
}

// How two frames of the same size differ: pixels that the other frame has one pixel up, down,
// left or right (an edge a rounding away from where the other frame has it), and others.
struct EdgeDifference {
    int edge = 0;
    int other = 0;
};

EdgeDifference edgeDifference(const QImage& a, const QImage& b)
{
    EdgeDifference d;
    const auto near = [](const QImage& image, int x, int y, QRgb colour) {
        for (const auto& [dx, dy] : { std::pair { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 } })
            if (image.valid(x + dx, y + dy) && image.pixel(x + dx, y + dy) == colour)
                return true;
        return false;
    };
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (const QRgb p = a.pixel(x, y), q = b.pixel(x, y); p != q)
                ++(near(b, x, y, p) && near(a, x, y, q) ? d.edge : d.other);
    return d;
}

} // namespace

TEST(WaveViewDisplay, RulersLanesSegmentsSelectionAndPlayhead)
{
    const double s = scale();
    ShownWaveView f(3);
    KRWaveViewController& c = *f.controller;
    f.addSegment(0, 1, 2);
    c.setSelectedTrack(f.tracks[1]);
    c.setSelectedRange({ 3, 1 });
    f.position = 6;
    c.setCurrentPosition(6);
    QImage image = f.grab();
    const double W = c.glView()->backingWidth();
    ASSERT_EQ(image.width(), int(W));
    const double R = 48 * s, L = 96 * s, h = R / 3;
    EXPECT_EQ(c.geometry().rulerHeight, R);

    // Three rulers of R / 3 over the lanes, each on its own background.
    std::vector<KRRulerTick> ticks;
    c.timeRuler().ticks(QRectF(0, 0, W, h - 1), ticks);
    EXPECT_PIXEL(image, quietX(ticks, W), h - 2, QColor(98, 51, 53));
    c.frameRuler().ticks(QRectF(0, h, W, h - 1), ticks);
    EXPECT_PIXEL(image, quietX(ticks, W), 2 * h - 2, QColor(65, 93, 93));
    c.beatRuler().ticks(QRectF(0, 2 * h, W, h - 1), ticks);
    EXPECT_PIXEL(image, quietX(ticks, W), 3 * h - 2, QColor(121, 139, 86));

    // Lanes: grey 0.333, the selected one 0.3, a one-pixel gap between them.
    const double lane0 = R, lane1 = R + L, lane2 = R + 2 * L;
    EXPECT_PIXEL(image, W - 20, lane0 + L / 2, QColor(85, 85, 85));
    EXPECT_PIXEL(image, W - 20, lane1 + L / 2, QColor(77, 77, 77));
    EXPECT_PIXEL(image, W - 20, lane2 + L / 2, QColor(85, 85, 85));
    EXPECT_PIXEL(image, W - 20, lane1 - 1, QColor(38, 38, 38));

    // The segment [1, 3) of the green track: a quarter green over the lane grey, from x = 100.
    EXPECT_PIXEL(image, 150, lane0 + L * 0.1, QColor(64, 128, 64));
    EXPECT_PIXEL(image, 98, lane0 + L * 0.1, QColor(85, 85, 85));

    // The selection [3, 4) over the selected lane: blue at 0.2 over 0.3 grey.
    EXPECT_PIXEL(image, 350, lane1 + L / 2, QColor(61, 61, 112));
    EXPECT_PIXEL(image, 350, lane0 + L / 2, QColor(85, 85, 85));

    // The playhead at 6 s: a red column at x = 600 over lanes and rulers.
    for (double y : { lane2 + L / 2, h / 2 }) {
        const bool red = near(image.pixelColor(600, int(y)), QColor(255, 0, 0))
            || near(image.pixelColor(599, int(y)), QColor(255, 0, 0));
        EXPECT_TRUE(red) << "y " << y;
    }
}

TEST(WaveViewDisplay, TheWaveformAppearsOnTheFrameAfterItsFetch)
{
    ShownWaveView f(1);
    KRWaveViewController& c = *f.controller;
    const double L = c.geometry().laneHeight, R = c.geometry().rulerHeight;
    // Drawn in the track's green; half scale either way spans the middle half of the lane.
    std::deque<std::function<void()>> queued;
    KRAudioSegmentDrawer::setFetchExecutor([&queued](std::function<void()> t) { queued.push_back(std::move(t)); });
    f.addSegment(0, 1, 2, 16384);
    const auto greenColumns = [&](const QImage& image) {
        int n = 0;
        for (int x = 110; x < 290; ++x)
            n += near(image.pixelColor(x, int(R + L / 2)), QColor(0, 255, 0), 10);
        return n;
    };
    QImage first = f.grab();
    EXPECT_EQ(greenColumns(first), 0);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(c.segmentDrawerCount(), 1u);
    queued.front()();
    queued.pop_front();
    QImage second = f.grab();
    EXPECT_GT(greenColumns(second), 150);
    EXPECT_TRUE(queued.empty());
    KRAudioSegmentDrawer::setFetchExecutor([](std::function<void()> t) { t(); });
}

// A frame that draws the lanes as the last one did takes them from the view's picture of them:
// the same pixels, with what moves over them drawn anew and what changes in them at once.
TEST(WaveViewDisplay, UnchangedLanesComeFromTheirPictureWithTheSamePixels)
{
    ShownWaveView f(3);
    KRWaveViewController& c = *f.controller;
    const KRGLLayer& layer = c.glView()->contentLayer();
    f.addSegment(0, 1, 2);
    const auto moved = f.addSegment(2, 0.5, 1, 8000);
    c.setSelectedTrack(f.tracks[1]);
    c.setSelectedRange({ 3, 1 });
    c.setTimeOffset(0.75); // the first segment cut by the view's left edge
    f.grab(); // fetches the waveforms
    const QImage drawn = f.grab();
    EXPECT_FALSE(layer.drawnFromPicture());
    const QImage pictured = f.grab();
    EXPECT_TRUE(layer.drawnFromPicture());
    EXPECT_EQ(drawn, pictured);

    f.position = 2.5;
    c.setCurrentPosition(2.5);
    const QImage playhead = f.grab();
    EXPECT_TRUE(layer.drawnFromPicture());
    EXPECT_NE(playhead, pictured);

    moved->setRange({ 4, 1 });
    EXPECT_NE(f.grab(), playhead);
    EXPECT_FALSE(layer.drawnFromPicture());
    const QImage after = f.grab();
    EXPECT_EQ(f.grab(), after);
    EXPECT_TRUE(layer.drawnFromPicture());
}

// Lanes that stay the same are not even made again: the frame draws their picture alone. Every
// change of what they show is drawn on the very next frame, and the picture then drawn alone
// has the pixels of the lanes drawn in full.
TEST(WaveViewDisplay, ALaneChangeAfterUnchangedFramesIsDrawnAtOnce)
{
    ShownWaveView f(3);
    KRWaveViewController& c = *f.controller;
    KRGLLayer& layer = c.glView()->contentLayer();
    const auto first = f.addSegment(0, 1, 2);
    const auto second = f.addSegment(1, 0.5, 1, 8000);
    // Frames until one draws the lanes' picture alone (the waveforms fetched, the picture made).
    const auto settle = [&] {
        QImage frame;
        int k = 0;
        do
            frame = f.grab();
        while (!layer.pictureAlone() && ++k < 8);
        return frame;
    };
    const std::pair<const char*, std::function<void()>> changes[] = {
        { "segment moved",
            [&] {
                second->setRange({ 2, 1 });
            } },
        { "segment muted", [&] { first->setMuted(true); } },
        { "track colour",
            [&] {
                f.tracks[1]->setColor(KRColor { 1, 0, 0, 1 });
            } },
        { "track title", [&] { f.tracks[0]->setTitle("Drums"); } },
        { "track muted", [&] { f.model.setTrackMute(f.tracks[1], true); } },
        { "automation mark",
            [&] {
                f.tracks[1]->addAutomationMark({ 1, 0.8f }, std::string(kKRVolumeParameter));
            } },
        { "segment added", [&] { f.addSegment(2, 3, 1); } },
        { "segment removed", [&] { f.tracks[0]->removeSegment(first); } },
        { "track selected", [&] { c.setSelectedTrack(f.tracks[2]); } },
        { "lanes scrolled", [&] { c.setTrackOffset(10); } },
        { "time scrolled", [&] { c.setTimeOffset(0.25); } },
        { "time zoomed", [&] { c.setTimeScale(0.005); } },
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const QImage before = settle();
        ASSERT_TRUE(layer.pictureAlone());
        EXPECT_EQ(f.grab(), before);
        EXPECT_TRUE(layer.pictureAlone());
        change();
        EXPECT_NE(f.grab(), before);
        EXPECT_FALSE(layer.pictureAlone());
        const QImage alone = settle();
        ASSERT_TRUE(layer.pictureAlone());
        layer.release(); // the next frame draws the lanes in full
        EXPECT_EQ(f.grab(), alone);
        EXPECT_FALSE(layer.pictureAlone());
    }
}

// While the view follows the playhead, a frame's lanes are the last frame's moved sideways,
// drawn only where that leaves them wrong: at every step they have the pixels of lanes drawn in
// full (but where a sloped line's edge rounds a pixel the other way), titles staying put,
// segments and automation coming in at the right and leaving under the titles at the left.
TEST(WaveViewDisplay, LanesFollowingThePlayheadHaveThePixelsOfLanesDrawnInFull)
{
    ShownWaveView f(3);
    KRWaveViewController& c = *f.controller;
    KRGLLayer& layer = c.glView()->contentLayer();
    f.tracks[0]->setTitle("A title reaching well past the band of lane titles");
    f.addSegment(0, 0.2, 0.5);
    f.addSegment(0, 1.5, 9, 8000);
    f.addSegment(1, 0.6, 2.25);
    f.addSegment(1, 8.05, 0.5);
    f.tracks[2]->addAutomationMark({ 0.4, 0.2f }, std::string(kKRVolumeParameter));
    f.tracks[2]->addAutomationMark({ 8.3, 0.9f }, std::string(kKRVolumeParameter));
    c.setSelectedTrack(f.tracks[1]);
    const double W = c.glView()->backingWidth();
    c.setTimeScale(8.0 / W); // 8 s across the view
    f.position = 0.6 * 8 - 0.2;
    f.playing = true;
    c.modelStateDidChange();
    f.position += 0.25;
    c.outputStatisticsDidChange();
    ASSERT_TRUE(c.autoScrolling());
    int moved = 0, compared = 0;
    for (int k = 0; k < 90; ++k) {
        SCOPED_TRACE(k);
        f.frame();
        f.loop.drain();
        // A frame that asks for a stretch of waveform not yet reduced shows it from the next
        // frame on, and a frame drawn in full after it already shows it.
        const std::uint64_t changes = KRWaveViewOpenGLCell::drawingChangeCount();
        const QImage frame = c.glView()->grabFramebuffer();
        const bool fetched = KRWaveViewOpenGLCell::drawingChangeCount() != changes;
        moved += layer.pictureMoved();
        layer.release(); // the next frame draws the lanes in full
        const QImage full = f.grab();
        ASSERT_FALSE(layer.pictureMoved());
        if (fetched)
            continue;
        ++compared;
        const EdgeDifference d = edgeDifference(frame, full);
        ASSERT_EQ(d.other, 0) << "at time offset " << c.timeOffset();
        // A sloped line is cut where the frame ends, a different place for each of the two.
        ASSERT_LE(d.edge, 8) << "at time offset " << c.timeOffset();
    }
    EXPECT_GT(c.timeOffset(), 1);
    EXPECT_GT(moved, 45);
    EXPECT_GT(compared, 45);
}

TEST(WaveViewDisplay, WhileArmingThePreRollTrackHasNoLane)
{
    ShownWaveView f(3);
    const double L = f.controller->geometry().laneHeight, R = f.controller->geometry().rulerHeight;
    f.willRecord = true;
    QImage image = f.grab();
    EXPECT_PIXEL(image, 700, R + 1.5 * L, QColor(85, 85, 85));
    EXPECT_PIXEL(image, 700, R + 2.5 * L, QColor(38, 38, 38));
}

#ifdef TESSARO2_DISPLAY_TESTS
TEST(WaveViewDisplay, AtScaleFactorTwo)
{
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    std::string output;
    const int status = runAtScaleFactorTwo("WaveViewDisplay.*", &output);
    EXPECT_EQ(status, 0) << output;
}
#endif

// Screen readers and the end-to-end driver find segments by name at the place they are
// drawn; the children follow trims and removals.
TEST(WaveViewDisplay, SegmentsAreNamedChildrenWhereTheyAreDrawn)
{
    ShownWaveView f(2);
    KRWaveViewController& c = *f.controller;
    f.addSegment(0, 1, 2);
    auto second = f.addSegment(1, 0.5, 1);
    auto third = f.addSegment(1, 3, 1);
    QAccessibleInterface* timeline = QAccessible::queryAccessibleInterface(c.glView());
    ASSERT_TRUE(timeline);
    ASSERT_EQ(timeline->childCount(), 3);
    // The children by the times they cover; each track's are numbered in its own order.
    const auto byTimes = [&](const QString& times) -> QAccessibleInterface* {
        for (int i = 0; i < timeline->childCount(); ++i)
            if (timeline->child(i)->text(QAccessible::Description) == times)
                return timeline->child(i);
        return nullptr;
    };
    QAccessibleInterface* first = byTimes("1.000 s to 3.000 s");
    QAccessibleInterface* early = byTimes("0.500 s to 1.500 s");
    QAccessibleInterface* late = byTimes("3.000 s to 4.000 s");
    ASSERT_TRUE(first && early && late);
    EXPECT_EQ(first->text(QAccessible::Name), "Track 1 segment 1");
    EXPECT_EQ(QSet<QString>({ early->text(QAccessible::Name), late->text(QAccessible::Name) }),
        QSet<QString>({ "Track 2 segment 1", "Track 2 segment 2" }));

    const auto place = [&](const std::shared_ptr<KRTrackSegment>& segment, int track) {
        const QRectF device = c.rectForSegment(*segment, *f.tracks[std::size_t(track)]);
        const double s = c.glView()->devicePixelRatioF();
        // Every logical pixel the segment touches, so a half pixel at scale 2 is counted in.
        const QRect local
            = QRectF(device.x() / s, device.y() / s, device.width() / s, device.height() / s).toAlignedRect();
        return QRect(c.glView()->mapToGlobal(local.topLeft()), local.size());
    };
    EXPECT_EQ(early->rect(), place(second, 1));
    EXPECT_EQ(timeline->childAt(place(third, 1).center().x(), place(third, 1).center().y()), late);
    // The segment the handles edit reads as selected.
    EXPECT_FALSE(late->state().selected);
    c.setSelectedTrack(f.tracks[1]);
    c.setSelectedSegment(third);
    EXPECT_TRUE(late->state().selected);
    EXPECT_FALSE(early->state().selected);
    c.setSelectedSegment(nullptr);

    // A muted track's segments are heard of as muted, as they are drawn.
    f.model.setTrackMute(f.tracks[1], true);
    EXPECT_EQ(late->text(QAccessible::Description), "3.000 s to 4.000 s, muted");
    f.model.setTrackMute(f.tracks[1], false);
    EXPECT_EQ(late->text(QAccessible::Description), "3.000 s to 4.000 s");

    second->setRange({ 0.75, 0.75 }); // a start trim
    EXPECT_EQ(early->rect(), place(second, 1));
    EXPECT_EQ(early->text(QAccessible::Description), "0.750 s to 1.500 s");
    f.tracks[1]->removeSegment(second);
    f.loop.drain();
    ASSERT_EQ(timeline->childCount(), 2);
    EXPECT_EQ(byTimes("3.000 s to 4.000 s")->text(QAccessible::Name), "Track 2 segment 1");
    EXPECT_EQ(byTimes("3.000 s to 4.000 s")->rect(), place(third, 1));
}

// The strip beside the lanes, taller than the view, scrolls: a control of it that takes the
// keyboard comes into sight, as the mixer's do.
TEST(WaveViewStripDisplay, AControlOfATallStripThatTakesTheKeyboardComesIntoSight)
{
    QPointer<QPushButton> low;
    KRWaveViewController::stripFactory() = [&low](KRModel&, const std::shared_ptr<KRSoundBus>&) {
        auto* strip = new VNViewController;
        strip->view()->setFixedSize(140, 900);
        low = new QPushButton("Low", strip->view());
        low->setGeometry(10, 850, 120, 30);
        return strip;
    };
    ShownWaveView f(2);
    f.controller->setSelectedTrack(f.tracks[0], false);
    ASSERT_TRUE(TestSupport::waitForSettledLayout(f.controller->view()));
    auto* holder = qobject_cast<QScrollArea*>(f.controller->stripView());
    ASSERT_TRUE(holder && low);
    f.controller->view()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.controller->view()));
    ASSERT_EQ(holder->verticalScrollBar()->value(), 0);
    low->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(low->hasFocus());
    EXPECT_TRUE(holder->viewport()->rect().contains(QRect(low->mapTo(holder->viewport(), QPoint()), low->size())));
    KRWaveViewController::stripFactory() = nullptr;
}
