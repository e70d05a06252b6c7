/*
 * Checks how KROpenGLView brackets a frame, with every GL call captured by RecordingGL as text.
 * Nested beginDraw/endDraw pairs are counted by drawingCounter, and only the outermost begin
 * issues the frame setup. A begin from a thread other than the main one throws GLException before
 * any GL call or counter change. prepareEnvironment sets QT_XCB_GL_INTEGRATION to xcb_egl only
 * when the variable is unset.
 */
#include "GLException.h"
#include "KROpenGLView.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

#include <thread>

TEST(KROpenGLView, NestedBracketsSetUpTheFrameOnce)
{
    testApplication();
    RecordingGL gl;
    KROpenGLView view;
    view.resize(300, 200);
    // The second begin only raises the counter, so after the inner end it is still 1.
    view.beginDraw();
    view.beginDraw();
    view.endDraw();
    EXPECT_EQ(view.drawingCounter(), 1);
    view.endDraw();
    EXPECT_EQ(view.drawingCounter(), 0);
    // The whole setup comes from the outer begin alone. Orthof with bottom 200 and top 0 puts y =
    // 0 at the top, so y grows downward.
    const std::vector<std::string> expected
        = { "BindFramebufferOES(36160, 0)", "Viewport(0, 0, 300, 200)", "MatrixMode(5889)", "LoadIdentity()",
              "Orthof(0, 300, 200, 0, -1, 1)", "MatrixMode(5888)", "LoadIdentity()", "Disable(3024)", "Disable(3008)",
              "Disable(3042)", "Disable(2960)", "Disable(2912)", "Disable(3553)", "Disable(2929)" };
    EXPECT_EQ(gl.calls, expected);

    // An unbalanced end leaves the counter at zero, so the next frame is set up again.
    view.endDraw();
    gl.clear();
    view.beginDraw();
    view.endDraw();
    EXPECT_EQ(gl.count("Orthof"), 1);
}

TEST(KROpenGLView, DrawingOffTheMainThreadThrows)
{
    testApplication();
    RecordingGL gl;
    KROpenGLView view;
    bool thrown = false;
    // thrown becomes true only for this exact message, so any other GLException still fails the
    // test.
    std::thread worker([&] {
        try {
            view.beginDraw();
        } catch (const GLException& e) {
            thrown = std::string(e.what()) == "Draw only main thread please";
        }
    });
    worker.join();
    EXPECT_TRUE(thrown);
    // Nothing was recorded and the counter is still 0, so the check comes before any setup.
    EXPECT_TRUE(gl.calls.empty());
    EXPECT_EQ(view.drawingCounter(), 0);
}

TEST(KROpenGLView, EnvironmentAsksForEglUnlessTheUserChose)
{
    qunsetenv("QT_XCB_GL_INTEGRATION");
    KROpenGLView::prepareEnvironment();
    EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "xcb_egl");
    // A value the user already set is left as it is.
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
    KROpenGLView::prepareEnvironment();
    EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "xcb_glx");
    // Unset again so later tests start without the variable.
    qunsetenv("QT_XCB_GL_INTEGRATION");
}
