#pragma once

#include "KRFrameBufferRenderer.h"

#include <QOpenGLWidget>
#include <QRectF>

class KROpenGLViewRenderer;

// The view both timeline editors draw into: an OpenGL ES 1.1 context and a framebuffer in
// device pixels. It draws nothing itself; it asks its renderer for frames, coalescing any
// number of requests between two turns of the event loop into one frame, and offers the
// nesting bracket that binds its framebuffer with a top-left device-pixel projection.
// Main thread only. Frames reach the screen through paintGL; Qt composites the framebuffer.
class KROpenGLView : public QOpenGLWidget, public KRFrameBufferRenderer {
    Q_OBJECT
public:
    explicit KROpenGLView(QWidget* parent = nullptr);
    ~KROpenGLView() override;

    // On X11, Qt can only give an OpenGL ES 1.1 context through EGL: call before the
    // application object exists. Leaves a choice the user made alone.
    static void prepareEnvironment();

    // Size of the framebuffer in device pixels.
    int backingWidth() const;
    int backingHeight() const;
    double contentScaleFactor() const { return m_scaleFactor; }

    // Not owned; may be null.
    KROpenGLViewRenderer* renderer() const { return m_renderer; }
    void setRenderer(KROpenGLViewRenderer* renderer) { m_renderer = renderer; }

    // False while the application is hidden or suspended; redraw requests are dropped then.
    bool active() const { return m_active; }
    void applicationExecutionModeChanged(Qt::ApplicationState state);

    // Makes the view's context current, before creating textures or drawing outside a frame.
    void setGLFocus();

    // Asks for one frame of the whole view (or of rect, device pixels) on a later turn of
    // the event loop; requests while one is queued, and all while inactive, are dropped.
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const QRectF& rect);

    // Throws GLException off the main thread.
    void beginDraw() override;
    void endDraw() override;
    int drawingCounter() const { return m_drawingCounter; }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void requestFrame(const QRectF& rect);
    void updateScaleFactor(bool always);
    QRectF backingRect() const;

    KROpenGLViewRenderer* m_renderer = nullptr;
    bool m_dirty = false;
    bool m_active = true;
    int m_drawingCounter = 0;
    double m_scaleFactor = 1;
    QRectF m_requestedRect;
    QRectF m_frameRect;
    bool m_hasFrameRect = false;
};
