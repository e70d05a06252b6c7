/*
 * Tests how the wave view turns pointer, wheel and touch input into scrolling and zooming. The
 * first tests put gesture recognizers on a bare widget and check device-pixel reporting, the
 * arena's choice between competing recognizers, and long presses driven by a fake clock. The later
 * tests drive a full controller and check drags, flings, wheel scrolling, zoom limits and cache
 * dropping. Positions are given in points and multiplied by scale() to get device pixels, so the
 * same expectations hold when QT_SCALE_FACTOR is 2. Tests that use the run loop reset it and
 * switch it to the fake clock before building anything, then reset it again at the end.
 */
#include "../WaveViewFixture.h"
#include "KROpenGLView.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewPanner.h"
#include "KRWaveViewZoomer.h"
#include "ScaledRun.h"
#include "SettledLayout.h"
#include "TestSupport.h"
#include "VNGestureArena.h"

#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// Reads QT_SCALE_FACTOR, defaulting to 1. At 2, a point at (10, 20) is (20, 40) in device pixels.
double scale() { return qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble(); }

QApplication& application()
{
    // Mesa's software driver is kept loaded so the leak check can name what it keeps.
    static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
    // Runs on every call, ahead of testApplication(), so any test can call application() first and
    // any number of times.
    KROpenGLView::prepareEnvironment();
    return testApplication();
}

// A bare 400 by 300 widget with its gesture arena. Members are built in declaration order, so app
// runs application() before the QWidget is constructed, as Qt requires.
struct Surface {
    QApplication& app = application();
    QWidget widget;
    VNGestureArena* arena;
    Surface()
    {
        widget.resize(400, 300);
        EXPECT_TRUE(TestSupport::showSettled(&widget));
        // Fetched only after the widget is shown and settled.
        arena = VNGestureArena::forView(&widget);
    }
};

// Sends the wheel event synchronously, so its effect is visible when this returns. There is no
// pixel delta and no scroll phase, so only angleDelta counts: 120 is one notch, and negative
// values scroll down or zoom out.
void wheel(QWidget* w, QPointF at, QPoint angleDelta, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // QWheelEvent needs a global position as well as the local one, so it is mapped from the
    // widget.
    QWheelEvent event(at, w->mapToGlobal(at), QPoint(), angleDelta, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

// Two touches with ids 0 and 1, level with each other and distance apart around at. For example,
// pair({200, 150}, 50) gives (175, 150) and (225, 150).
std::vector<VNTouch> pair(QPointF at, double distance)
{
    return { { 0, at - QPointF(distance / 2, 0) }, { 1, at + QPointF(distance / 2, 0) } };
}

} // namespace

TEST(WaveViewInput, RecognizersReportDevicePixels)
{
    const double s = scale();
    MainRunLoop::main().resetForTesting();
    MainRunLoop::main().useFakeClock();
    Surface surface;
    QPointF tapped;
    KRWaveViewTapGestureRecognizer tap([&](VNGestureRecognizer& r) { tapped = r.locationInView(nullptr); });
    KRWaveViewPanGestureRecognizer pan([](VNGestureRecognizer&) {});
    surface.arena->addGestureRecognizer(&tap);
    surface.arena->addGestureRecognizer(&pan);
    QTest::mouseClick(&surface.widget, Qt::LeftButton, {}, QPoint(10, 20));
    // A click at (10, 20) points is reported scaled to device pixels, for example (20, 40) at
    // scale 2.
    EXPECT_EQ(tapped, QPointF(10 * s, 20 * s));
    EXPECT_EQ(tap.locationOfTouch(0, nullptr), QPointF()); // the touches are gone after the tap

    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(&surface.widget, QPoint(130, 100));
    EXPECT_EQ(pan.state(), VNGestureState::Began);
    // The 30-point move is reported as 30 * s device pixels.
    EXPECT_EQ(pan.translationInView(nullptr), QPointF(30 * s, 0));
    EXPECT_EQ(pan.locationOfTouch(0, nullptr), QPointF(130, 100)); // points
    pan.setTranslation(QPointF(100, 0), nullptr);
    // setTranslation is taken as given, with no scaling.
    EXPECT_EQ(pan.translationInView(nullptr), QPointF(100, 0));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(130, 100));
    surface.arena->removeGestureRecognizer(&pan);

    KRWaveViewPinchGestureRecognizer pinch([](VNGestureRecognizer&) {});
    surface.arena->addGestureRecognizer(&pinch);
    // A scale set before the gesture begins is kept as is.
    pinch.setScale(0.8);
    EXPECT_DOUBLE_EQ(pinch.scale(), 0.8);
    pinch.touchesBegan(pair({ 200, 150 }, 50), false);
    pinch.touchesMoved(pair({ 200, 150 }, 50));
    ASSERT_EQ(pinch.state(), VNGestureState::Began);
    // Setting the scale once the pinch has begun makes it the base for the spread that follows.
    pinch.setScale(0.8);
    EXPECT_DOUBLE_EQ(pinch.scale(), 0.8);
    pinch.touchesMoved(pair({ 200, 150 }, 100));
    // The fingers spread from 50 to 100 apart, doubling the 0.8 base to 1.6.
    EXPECT_DOUBLE_EQ(pinch.scale(), 1.6);
    MainRunLoop::main().resetForTesting();
}

TEST(WaveViewInput, ArenaLetsTheGatedDragWinInsideItsGateAndHonoursEitherDelegate)
{
    MainRunLoop::main().resetForTesting();
    MainRunLoop::main().useFakeClock();
    Surface surface;
    int gatedEvents = 0, scrollEvents = 0;
    VNPanGestureRecognizer scroll([&](VNGestureRecognizer&) { ++scrollEvents; });
    scroll.setPriority(3);
    VNPanGestureRecognizer gated([&](VNGestureRecognizer&) { ++gatedEvents; });
    gated.setPriority(0);
    gated.shouldBegin = [](VNGestureRecognizer& r) { return r.locationInView(nullptr).x() < 100; };
    surface.arena->addGestureRecognizer(&scroll); // registered first, still second in line
    surface.arena->addGestureRecognizer(&gated);

    // The press at x = 50 lies inside the gate, so the priority-0 recognizer takes the drag.
    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseMove(&surface.widget, QPoint(60, 50));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(60, 50));
    EXPECT_EQ(gatedEvents, 2); // began, ended
    EXPECT_EQ(scrollEvents, 0);

    // At x = 200, shouldBegin refuses, so the drag falls to the scroll recognizer.
    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(200, 50));
    QTest::mouseMove(&surface.widget, QPoint(210, 50));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(210, 50));
    EXPECT_EQ(gatedEvents, 2);
    EXPECT_EQ(scrollEvents, 2);

    // One delegate allowing it is enough for both to run.
    gatedEvents = scrollEvents = 0;
    // With the gate gone, the gated recognizer would win alone unless a delegate lets both run.
    gated.shouldBegin = nullptr;
    scroll.shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return true; };
    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(200, 50));
    QTest::mouseMove(&surface.widget, QPoint(210, 50));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(210, 50));
    EXPECT_EQ(gatedEvents, 2);
    EXPECT_EQ(scrollEvents, 2);

    // While interaction is off (recording), nothing begins.
    surface.arena->setUserInteractionEnabled(false);
    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(200, 50));
    QTest::mouseMove(&surface.widget, QPoint(230, 50));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(230, 50));
    // The counters stay as the previous drag left them.
    EXPECT_EQ(gatedEvents, 2);
    MainRunLoop::main().resetForTesting();
}

TEST(WaveViewInput, LongPressesHeldButtonsRightClicksAndAlt)
{
    MainRunLoop& loop = MainRunLoop::main();
    loop.resetForTesting();
    loop.useFakeClock();
    Surface surface;
    std::vector<VNGestureState> states;
    VNLongPressGestureRecognizer press([&](VNGestureRecognizer& r) { states.push_back(r.state()); });
    // The press must be held for half a second before it begins.
    press.minimumPressDuration = 0.5;
    std::size_t touches = 0;
    VNPanGestureRecognizer pan([&](VNGestureRecognizer& r) { touches = r.numberOfTouches(); });
    pan.shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return true; };
    surface.arena->addGestureRecognizer(&press);
    surface.arena->addGestureRecognizer(&pan);

    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(50, 50));
    // At 0.49 s the press is still short of the 0.5 s minimum; the next 0.02 s crosses it.
    loop.advance(0.49);
    EXPECT_TRUE(states.empty());
    loop.advance(0.02);
    EXPECT_EQ(states, (std::vector<VNGestureState> { VNGestureState::Began }));
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(states.back(), VNGestureState::Ended);

    // Moving more than the allowable movement before the duration fails it.
    states.clear();
    QTest::mousePress(&surface.widget, Qt::LeftButton, {}, QPoint(50, 50));
    // The pointer moves 20 points before the duration has passed.
    QTest::mouseMove(&surface.widget, QPoint(70, 50));
    loop.advance(1);
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, {}, QPoint(70, 50));
    EXPECT_TRUE(states.empty());

    // The right button presses long enough at once; Alt counts as a second finger.
    QTest::mousePress(&surface.widget, Qt::RightButton, {}, QPoint(50, 50));
    EXPECT_EQ(states, (std::vector<VNGestureState> { VNGestureState::Began }));
    QTest::mouseRelease(&surface.widget, Qt::RightButton, {}, QPoint(50, 50));
    QTest::mousePress(&surface.widget, Qt::LeftButton, Qt::AltModifier, QPoint(50, 50));
    QTest::mouseMove(&surface.widget, QPoint(80, 50));
    // A left drag with Alt held is reported with two touches.
    EXPECT_EQ(touches, 2u);
    QTest::mouseRelease(&surface.widget, Qt::LeftButton, Qt::AltModifier, QPoint(80, 50));
    loop.resetForTesting();
}

TEST(WaveViewInput, MouseAndWheelScrollAndZoomTheWaveView)
{
    const double s = scale();
    application();
    WaveViewFixture f(20, QSize(800, 500));
    KRWaveViewController& c = *f.controller;
    ASSERT_TRUE(TestSupport::showSettled(c.view()));
    QWidget* view = c.glView();
    ASSERT_NE(c.instrumentForName("Panner"), nullptr);
    ASSERT_NE(c.instrumentForName("Zoomer"), nullptr);
    // Starts away from time 0, so a drag to the left has room in both directions.
    c.setTimeOffset(10);

    // Dragging left by 100 points shows later time and lower lanes by as much.
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(400, 300));
    QTest::mouseMove(view, QPoint(350, 250));
    QTest::mouseMove(view, QPoint(300, 200));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(300, 200));
    // At 0.01 s per device pixel, 100 points move time by 100 * s * 0.01. At scale 1 that is from
    // 10 to 11 s.
    EXPECT_NEAR(c.timeOffset(), 10 + 100 * s * 0.01, 1e-9);
    EXPECT_NEAR(c.trackOffset(), 100 * s, 1e-9);
    f.frame(); // the pointer stood still: the fling ends at once
    EXPECT_FALSE(c.animating());
    EXPECT_NEAR(c.timeOffset(), 10 + 100 * s * 0.01, 1e-9);

    // A quick drag flings on after the release and decelerates to a stop.
    f.frame();
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(400, 300));
    for (int i = 1; i <= 5; ++i) {
        f.frame();
        QTest::mouseMove(view, QPoint(400 - 20 * i, 300));
    }
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(300, 300));
    const double released = c.timeOffset();
    ASSERT_TRUE(c.animating());
    // Capped at 300 frames, so a fling that never stops fails the next expectation instead of
    // hanging the test.
    for (int i = 0; i < 300 && c.animating(); ++i)
        f.frame();
    EXPECT_FALSE(c.animating());
    EXPECT_GT(c.timeOffset(), released + 0.1);

    // The wheel scrolls the lanes, Shift+wheel the time; each notch 40 points.
    const double lanes = c.trackOffset();
    wheel(view, QPointF(200, 200), QPoint(0, -120));
    EXPECT_NEAR(c.trackOffset(), lanes + 40 * s, 1e-9);
    const double time = c.timeOffset();
    wheel(view, QPointF(200, 200), QPoint(0, -120), Qt::ShiftModifier);
    // Shift turns the same 40 points into time, at the current seconds per device pixel.
    EXPECT_NEAR(c.timeOffset(), time + 40 * s * c.timeScale(), 1e-9);

    // Ctrl+wheel zooms time around the pointer; Ctrl+Shift+wheel zooms lane heights around it.
    const double x = 300 * s;
    // The time under x. It must stay put while the time scale changes.
    const double timeUnderPointer = c.timeOffset() + x * c.timeScale();
    wheel(view, QPointF(300, 200), QPoint(0, 120), Qt::ControlModifier);
    // One notch in divides the seconds per pixel by 1.25, from 0.01 to 0.008.
    EXPECT_NEAR(c.timeScale(), 0.01 / 1.25, 1e-12);
    EXPECT_NEAR(c.timeOffset() + x * c.timeScale(), timeUnderPointer, 1e-9);
    EXPECT_EQ(c.trackScale(), 1);
    const double y = 200 * s;
    // The fractional lane index under y, counted from below the rulers and including the scrolled
    // offset.
    const double laneUnderPointer = (y - c.geometry().rulerHeight + c.trackOffset()) / c.laneHeight();
    wheel(view, QPointF(300, 200), QPoint(0, 120), Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NEAR(c.trackScale(), 1.25, 1e-12);
    EXPECT_NEAR(c.timeScale(), 0.01 / 1.25, 1e-12);
    EXPECT_NEAR((y - c.geometry().rulerHeight + c.trackOffset()) / c.laneHeight(), laneUnderPointer, 1e-9);
    // Lanes never shrink below 0.3; time never below one sample per device pixel.
    for (int i = 0; i < 20; ++i)
        wheel(view, QPointF(300, 200), QPoint(0, -120), Qt::ControlModifier | Qt::ShiftModifier);
    // Twenty notches out from 1.25 would go far below 0.3, so the clamp must hold.
    EXPECT_EQ(c.trackScale(), 0.3);
    for (int i = 0; i < 40; ++i)
        wheel(view, QPointF(300, 200), QPoint(0, 120), Qt::ControlModifier);
    // Forty notches in from 0.008 would go far below 1/1000, so the clamp must hold.
    EXPECT_DOUBLE_EQ(c.timeScale(), 1.0 / 1000);
}

// Ctrl+wheel notches out and back in at one pointer position, on sessions of every length: out
// stops where the session and a tenth more (a minute at least) fill the view from its start; in
// again retraces the way out exactly, and further in keeps the time that was under the pointer.
TEST(WaveViewInput, ZoomingOutStopsAtTheSessionAndBackInReturnsWhereItStarted)
{
    const double s = scale();
    application();
    struct Case {
        const char* name;
        double sessionEnd; // 0: no segment
        double startOffset;
        double pointer; // points from the view's left edge
    };
    const Case cases[] = {
        { "empty session", 0, 0, 400 },
        { "ten seconds, pointer right", 10, 0, 700 },
        { "ten seconds, scrolled in, pointer left", 10, 5, 50 },
        { "ten minutes, pointer in the middle", 600, 300, 400 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WaveViewFixture f(2, QSize(800, 500));
        KRWaveViewController& c = *f.controller;
        if (k.sessionEnd > 0)
            f.addSegment(1, k.sessionEnd - 2, 2);
        ASSERT_TRUE(TestSupport::showSettled(c.view()));
        QWidget* view = c.glView();
        const double W = c.glView()->backingWidth();
        c.setTimeOffset(k.startOffset);
        const double startScale = c.timeScale();
        const double x = k.pointer * s;
        const double underPointer = k.startOffset + x * startScale;
        // The widest allowed scale, in seconds per device pixel. Ten seconds gives max(60, 11) =
        // 60 s, which is 0.075 at W = 800. Ten minutes gives 660 s, which is 0.825.
        const double widest = std::max(60.0, 1.1 * k.sessionEnd) / W;
        const auto notch
            = [&](int delta) { wheel(view, QPointF(k.pointer, 200), QPoint(0, delta), Qt::ControlModifier); };

        // Out until the limit holds: the session fills the view from 0, in reach.
        int out = 0;
        // Capped at 100 notches, so a limit that is never reached fails at the next assertion
        // instead of looping forever.
        while (c.timeScale() < widest && out < 100) {
            notch(-120);
            ++out;
        }
        ASSERT_LT(out, 100);
        EXPECT_NEAR(c.timeScale(), widest, widest * 1e-12);
        EXPECT_EQ(c.timeOffset(), 0);
        // Thirty more notches out must change neither scale nor offset.
        for (int i = 0; i < 30; ++i)
            notch(-120);
        EXPECT_NEAR(c.timeScale(), widest, widest * 1e-12);
        EXPECT_EQ(c.timeOffset(), 0);

        // As many notches in: where it started.
        for (int i = 0; i < out; ++i)
            notch(120);
        EXPECT_NEAR(c.timeScale(), startScale, startScale * 1e-9);
        EXPECT_NEAR(c.timeOffset(), k.startOffset, 1e-9);

        // Forty more out and forty in: the time under the pointer is the one it started at.
        for (int i = 0; i < 40; ++i)
            notch(-120);
        for (int i = 0; i < 40; ++i)
            notch(120);
        // After clamps and rounding on both ways, only the time under the pointer is expected
        // back, to within a microsecond.
        EXPECT_NEAR(c.timeOffset() + x * c.timeScale(), underPointer, 1e-6);
        EXPECT_LT(c.timeScale(), startScale);
    }
}

TEST(WaveViewInput, ARecognizerMayOutliveItsView)
{
    application();
    auto* widget = new QWidget;
    // The recognizer lives on the stack and outlives the heap widget it is added to.
    VNPanGestureRecognizer pan([](VNGestureRecognizer&) {});
    VNGestureArena::forView(widget)->addGestureRecognizer(&pan);
    EXPECT_EQ(pan.view(), widget);
    delete widget;
    // The recognizer notices its view's deletion and drops its pointer to it.
    EXPECT_EQ(pan.view(), nullptr);
}

TEST(WaveViewInput, TwoFingersPinchTimeOrLanes)
{
    application();
    WaveViewFixture f(4, QSize(800, 500));
    KRWaveViewController& c = *f.controller;
    ASSERT_TRUE(TestSupport::showSettled(c.view()));
    QWidget* view = c.glView();
    // Static, so one touch device is created and reused for every run of this test in the process.
    static QPointingDevice* device = QTest::createTouchDevice();
    // Side by side, spreading to twice their distance: time zooms in by two.
    QTest::touchEvent(view, device).press(0, QPoint(300, 200)).press(1, QPoint(400, 200));
    QTest::touchEvent(view, device).move(0, QPoint(300, 200)).move(1, QPoint(400, 200));
    // A level pair spreading from 100 to 200 points apart halves the seconds per pixel, from 0.01
    // to 0.005.
    QTest::touchEvent(view, device).move(0, QPoint(250, 200)).move(1, QPoint(450, 200));
    QTest::touchEvent(view, device).release(0, QPoint(250, 200)).release(1, QPoint(450, 200));
    EXPECT_NEAR(c.timeScale(), 0.005, 1e-12);
    EXPECT_EQ(c.trackScale(), 1);
    // One above the other, closing to half their distance: lanes shrink by two.
    QTest::touchEvent(view, device).press(0, QPoint(300, 200)).press(1, QPoint(300, 300));
    QTest::touchEvent(view, device).move(0, QPoint(300, 200)).move(1, QPoint(300, 300));
    // A vertical pair closing from 100 to 50 apart halves the lane scale, and time is left alone.
    QTest::touchEvent(view, device).move(0, QPoint(300, 225)).move(1, QPoint(300, 275));
    QTest::touchEvent(view, device).release(0, QPoint(300, 225)).release(1, QPoint(300, 275));
    EXPECT_NEAR(c.trackScale(), 0.5, 1e-12);
    EXPECT_NEAR(c.timeScale(), 0.005, 1e-12);
}

TEST(WaveViewInput, ATimeZoomDropsTheWaveformCaches)
{
    application();
    WaveViewFixture f(1, QSize(800, 500));
    KRWaveViewController& c = *f.controller;
    ASSERT_TRUE(TestSupport::showSettled(c.view()));
    f.addSegment(0, 0, 2);
    // Drawing a frame creates the segment's drawer.
    c.glView()->grabFramebuffer();
    ASSERT_EQ(c.segmentDrawerCount(), 1u);
    wheel(c.glView(), QPointF(300, 200), QPoint(0, 120), Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(c.segmentDrawerCount(), 1u); // lane zoom keeps them
    wheel(c.glView(), QPointF(300, 200), QPoint(0, 120), Qt::ControlModifier);
    // A time zoom leaves no drawers.
    EXPECT_EQ(c.segmentDrawerCount(), 0u);
}

#ifdef TESSARO2_DISPLAY_TESTS
TEST(WaveViewInput, AtScaleFactorTwo)
{
    // The scaled run itself has QT_SCALE_FACTOR set, so it skips this test instead of starting yet
    // another run.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    std::string output;
    const int status = runAtScaleFactorTwo("WaveViewInput.*", &output);
    // On failure the scaled run's output is printed with the status.
    EXPECT_EQ(status, 0) << output;
}
#endif
