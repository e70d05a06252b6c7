#include "../TestApplication.h"
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KROpenGLLabel.h"
#include "KROpenGLView.h"
#include "KROpenGLViewRenderer.h"
#include "KRTimeRuler.h"
#include "MainRunLoop.h"
#include "ScaledRun.h"
#include "SettledLayout.h"
#include "TestSupport.h"
#include "Texture2D.h"
#include "VNOpenGLFont.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

QApplication& displayApplication()
{
    // Mesa's software driver keeps a few allocations until exit and is unloaded before the
    // leak check runs, which then cannot tell whose they are; keeping it loaded lets the shared
    // suppression list name it.
    static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
    KROpenGLView::prepareEnvironment();
    return testApplication();
}

// The factor this run emulates (the scale-2 run sets QT_SCALE_FACTOR for a child process).
double expectedScale() { return qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble(); }

class Renderer : public KROpenGLViewRenderer {
public:
    std::function<void(KROpenGLView*)> draw;
    int frames = 0;
    QRectF lastRect;
    double factor = 0;
    int factorCalls = 0;

    void openGLViewDidChangeScaleFactor(KROpenGLView*, double f) override
    {
        factor = f;
        ++factorCalls;
    }
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override
    {
        ++frames;
        lastRect = rect;
        view->beginDraw();
        KRGLClearWithColor(KRGLColor::rgba(0, 0, 0, 1));
        if (draw)
            draw(view);
        view->endDraw();
    }
};

struct Shown {
    QApplication& app = displayApplication();
    KROpenGLView view;
    Renderer renderer;
    explicit Shown(QSize size)
    {
        view.setRenderer(&renderer);
        view.resize(size);
        EXPECT_TRUE(TestSupport::showSettled(&view));
    }
};

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Frames come on later turns of the event loop, at the display's refreshes.
::testing::AssertionResult waitForFrames(const Shown& shown, int frames)
{
    if (QTest::qWaitFor([&] { return shown.renderer.frames >= frames; }, 30000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 30 s for frame " << frames << "; " << shown.renderer.frames
                                         << " drawn";
}

// A frame of an area no other request asks for: drawn once every frame asked for before it is.
::testing::AssertionResult waitForFrameOf(const Shown& shown, const QRectF& rect)
{
    if (QTest::qWaitFor([&] { return shown.renderer.lastRect == rect; }, 30000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 30 s for the frame of " << rect.x() << "," << rect.y() << " "
                                         << rect.width() << "x" << rect.height() << "; " << shown.renderer.frames
                                         << " drawn";
}

void expectColor(const QImage& image, int x, int y, QColor expected, int tolerance = 2)
{
    const QColor c = pixel(image, x, y);
    EXPECT_NEAR(c.red(), expected.red(), tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(c.green(), expected.green(), tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(c.blue(), expected.blue(), tolerance) << "at " << x << "," << y;
}

} // namespace

TEST(OpenGLViewDisplay, ContextIsOpenGLES11AndBackingFollowsTheScale)
{
    Shown shown(QSize(1024, 768));
    QOpenGLContext* context = shown.view.context();
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(context->isOpenGLES());
    EXPECT_EQ(context->format().majorVersion(), 1);
    EXPECT_EQ(context->format().minorVersion(), 1);
    const double s = expectedScale();
    EXPECT_EQ(shown.view.backingWidth(), int(1024 * s));
    EXPECT_EQ(shown.view.backingHeight(), int(768 * s));
    EXPECT_GE(shown.renderer.factorCalls, 1);
    EXPECT_EQ(shown.renderer.factor, s);
    EXPECT_EQ(shown.renderer.lastRect, QRectF(0, 0, 1024 * s, 768 * s));
}

TEST(OpenGLViewDisplay, RequestsInOneTurnMakeOneFrame)
{
    Shown shown(QSize(200, 100));
    const double s = expectedScale();
    shown.renderer.frames = 0;
    for (int i = 0; i < 10; ++i)
        shown.view.setNeedsDisplay();
    EXPECT_EQ(shown.renderer.frames, 0); // never inside the requesting call
    ASSERT_TRUE(waitForFrames(shown, 1));
    EXPECT_EQ(shown.renderer.lastRect, QRectF(0, 0, 200 * s, 100 * s));

    // The frame asked for next is drawn after any the first requests still had coming.
    const QRectF marker(5, 6, 7, 8);
    shown.view.setNeedsDisplayInRect(marker);
    ASSERT_TRUE(waitForFrameOf(shown, marker));
    EXPECT_EQ(shown.renderer.frames, 2);

    // A renderer asking for a frame while drawing gets exactly one more, later.
    shown.renderer.draw = [&](KROpenGLView* view) {
        if (shown.renderer.frames == 3)
            view->setNeedsDisplay();
    };
    shown.view.setNeedsDisplay();
    ASSERT_TRUE(waitForFrames(shown, 4));
    const QRectF last(1, 2, 3, 4);
    shown.view.setNeedsDisplayInRect(last);
    ASSERT_TRUE(waitForFrameOf(shown, last));
    EXPECT_EQ(shown.renderer.frames, 5);
}

// However often frames are asked for (here: again by every frame as it is drawn), a view
// draws at most once per display refresh; every request still gets its frame. The refreshes
// are a steady train: a frame a little late keeps its place in it, so the next may follow it
// sooner, but never within half a refresh, and the frames keep the refreshes' pace.
TEST(OpenGLViewDisplay, FramesAskedForFasterThanTheDisplayRefreshesComeARefreshApart)
{
    Shown shown(QSize(200, 100));
    std::vector<qint64> starts;
    QElapsedTimer clock;
    clock.start();
    shown.renderer.draw = [&](KROpenGLView* view) {
        starts.push_back(clock.nsecsElapsed());
        if (starts.size() < 12)
            view->setNeedsDisplay();
    };
    shown.view.setNeedsDisplay();
    EXPECT_TRUE(QTest::qWaitFor([&] { return starts.size() >= 12; }, 30000));
    const qint64 refresh = qint64(DisplayLink::kFrameDuration * 1e9);
    // A frame's start is taken a little after the view's own mark: a millisecond of slack.
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], refresh / 2 - 1'000'000) << "frame " << i;
    EXPECT_GE(starts.back() - starts.front(), qint64(starts.size() - 1) * refresh - 1'000'000);
    shown.renderer.draw = nullptr;
}

TEST(OpenGLViewDisplay, HiddenApplicationDropsRequestsAndRedrawsWhenBack)
{
    Shown shown(QSize(200, 100));
    shown.renderer.frames = 0;
    shown.view.applicationExecutionModeChanged(Qt::ApplicationHidden);
    EXPECT_FALSE(shown.view.active());
    // A request kept while hidden would take the place of the redraw on the way back, and
    // bring its own area.
    shown.view.setNeedsDisplayInRect(QRectF(5, 6, 7, 8));
    // An unfocused desktop window still draws.
    shown.view.applicationExecutionModeChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(shown.view.active());
    ASSERT_TRUE(waitForFrames(shown, 1));
    const double s = expectedScale();
    EXPECT_EQ(shown.renderer.lastRect, QRectF(0, 0, 200 * s, 100 * s))
        << "the redraw on the way back is of the whole view";
    const QRectF marker(1, 2, 3, 4);
    shown.view.setNeedsDisplayInRect(marker);
    ASSERT_TRUE(waitForFrameOf(shown, marker));
    EXPECT_EQ(shown.renderer.frames, 2);
}

TEST(OpenGLViewDisplay, FrameShowsRectangleLineAndRulerInTheirColours)
{
    Shown shown(QSize(320, 240));
    const double s = expectedScale();
    const QColor red(255, 0, 0), green(0, 255, 0);
    const QColor rulerBackground(98, 51, 53); // the time ruler's band
    KRTimeRuler ruler;
    ruler.setZoom(0.01); // a tick every 2 s = 200 device pixels
    ruler.setFont(VNOpenGLFont::fontWithName("Helvetica", 12));
    const double rulerY = 150 * s, rulerH = 47 * s;
    shown.renderer.draw = [&](KROpenGLView* view) {
        KRGLSetColor(KRGLColor::rgba(1, 0, 0, 1), 4);
        KRGLFillRect(10 * s, 10 * s, 50 * s, 30 * s);
        KRGLSetColor(KRGLColor::rgba(0, 1, 0, 1), 2);
        KRGLDrawLine(100 * s + 0.5, 0, 100 * s + 0.5, 140 * s);
        KRGLSetColor(KRGLColor::rgba(98 / 255.f, 51 / 255.f, 53 / 255.f, 1), 4);
        KRGLFillRect(0, rulerY, view->backingWidth(), rulerH);
        KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
        ruler.renderFrame(QRectF(0, rulerY, view->backingWidth(), rulerH), view);
    };
    shown.renderer.frames = 0;
    shown.view.setNeedsDisplay();
    ASSERT_TRUE(waitForFrames(shown, 1));
    const QImage image = shown.view.grabFramebuffer();
    ASSERT_EQ(image.size(), QSize(int(320 * s), int(240 * s)));
    // Device pixels, origin at the top left, y down.
    expectColor(image, int(12 * s), int(12 * s), red);
    expectColor(image, int(58 * s), int(38 * s), red);
    expectColor(image, int(62 * s), int(12 * s), Qt::black);
    expectColor(image, int(12 * s), int(42 * s), Qt::black);
    expectColor(image, int(100 * s), int(70 * s), green);
    expectColor(image, int(100 * s) + 2, int(70 * s), Qt::black);
    expectColor(image, int(150 * s), int(rulerY + rulerH - 3), rulerBackground);
    expectColor(image, 5, int(rulerY - 5), Qt::black);
    // The tick at 2 s: white at 0.7 over the band.
    const QColor tick(int(0.7 * 255 + 0.3 * 98), int(0.7 * 255 + 0.3 * 51), int(0.7 * 255 + 0.3 * 53));
    const QColor left = pixel(image, 199, int(rulerY + rulerH - 3));
    const QColor right = pixel(image, 200, int(rulerY + rulerH - 3));
    EXPECT_TRUE(std::abs(left.green() - tick.green()) <= 3 || std::abs(right.green() - tick.green()) <= 3)
        << left.name().toStdString() << " " << right.name().toStdString();
    // Somewhere right of the tick at 0 the label put light pixels into the band.
    bool label = false;
    for (int x = 1; x < int(40 * s) && !label; ++x)
        for (int y = int(rulerY); y < int(rulerY + 14 * s) && !label; ++y)
            label = pixel(image, x, y).green() > 150;
    EXPECT_TRUE(label);
}

TEST(OpenGLViewDisplay, ImagesAndRoundedRectanglesCoverTheirPixels)
{
    Shown shown(QSize(240, 160));
    std::unique_ptr<Texture2D> texture;
    shown.renderer.draw = [&](KROpenGLView*) {
        if (!texture) {
            QImage image(16, 16, QImage::Format_ARGB32);
            image.fill(QColor(0, 0, 255));
            texture = Texture2D::fromImage(image);
        }
        texture->drawAtPoint(QPointF(100, 50));
        KRGLSetColor(KRGLColor::rgba(1, 1, 0, 1), 4);
        KRGLFillRoundedRect(0, 20, 100, 60, 20, 5);
        KRGLFillRect(140, 100, 60, 20);
        KRGLSetColor(KRGLColor::rgba(1, 0, 1, 1), 4);
        KRGLFillRoundedRect(0xF, 20, 130, 40, 20, 10); // a capsule
    };
    shown.renderer.frames = 0;
    shown.view.setNeedsDisplay();
    ASSERT_TRUE(waitForFrames(shown, 1));
    const QImage image = shown.view.grabFramebuffer();
    for (int y : { 42, 57 })
        for (int x : { 92, 107 })
            expectColor(image, x, y, QColor(0, 0, 255));
    expectColor(image, 91, 50, Qt::black);
    expectColor(image, 108, 50, Qt::black);
    expectColor(image, 100, 41, Qt::black);
    expectColor(image, 100, 58, Qt::black);
    // Corner flags 0: the same pixels as a plain rectangle.
    const QImage plain = image.copy(140, 100, 60, 20);
    const QImage rounded = image.copy(20, 100, 60, 20);
    EXPECT_EQ(plain, rounded);
    // The capsule's corners stay clear, its middle is filled.
    expectColor(image, 21, 131, Qt::black);
    expectColor(image, 58, 148, Qt::black);
    expectColor(image, 40, 140, QColor(255, 0, 255));
    expectColor(image, 21, 140, QColor(255, 0, 255));
    shown.view.setGLFocus();
    texture.reset();
}

#ifdef TESSARO2_DISPLAY_TESTS
TEST(OpenGLViewDisplay, AtScaleFactorTwo)
{
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    std::string output;
    const int status = runAtScaleFactorTwo("OpenGLViewDisplay.*", &output);
    EXPECT_EQ(status, 0) << output;
}
#endif

TEST(OpenGLViewDisplay, LabelDrawsItsTextOverItsBackground)
{
    displayApplication();
    KROpenGLLabel label;
    QPalette palette = label.palette();
    palette.setColor(label.backgroundRole(), QColor(0, 0, 128));
    palette.setColor(label.foregroundRole(), QColor(255, 255, 0));
    label.setPalette(palette);
    label.setAlignment(Qt::AlignRight);
    label.resize(200, 30);
    label.setText("Track 1");
    ASSERT_TRUE(TestSupport::showSettled(&label));
    EXPECT_EQ(label.text(), "Track 1");
    const QImage image = label.glView()->grabFramebuffer();
    const double s = expectedScale();
    expectColor(image, 2, 2, QColor(0, 0, 128));
    // Right-aligned: yellow ink only in the right part.
    int leftInk = 0, rightInk = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).red() > 200)
                (x < int(100 * s) ? leftInk : rightInk)++;
    EXPECT_EQ(leftInk, 0);
    EXPECT_GT(rightInk, 20);
}
