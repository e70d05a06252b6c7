#pragma once

#include "KRFrameBufferRenderer.h"
#include "KRGLDrawing.h"

#include <QImage>
#include <QRectF>
#include <QWidget>

#include <memory>
#include <vector>

class KROpenGLViewRenderer;
class QOffscreenSurface;
class QOpenGLContext;

// The view both timeline editors draw into: an OpenGL ES 1.1 context and a framebuffer in
// device pixels. It draws nothing itself; it asks its renderer for frames, coalescing any
// number of requests between two turns of the event loop into one frame, and offers the
// nesting bracket that binds its framebuffer with a top-left device-pixel projection.
//
// The framebuffer is the view's own, off screen; each frame is read back and painted as a
// plain widget. Qt composites an OpenGL widget by drawing its whole window through OpenGL,
// which on a software renderer costs more than the frame itself; a read-back image joins the
// window's ordinary backing store instead. The context exists from the view's first resize
// while shown (or its first grab) on. Main thread only.
class KROpenGLView : public QWidget, public KRFrameBufferRenderer {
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

    // The view's context; null until it is first needed.
    QOpenGLContext* context() const { return m_context.get(); }
    // Makes the view's context current, before creating textures or drawing outside a frame.
    void setGLFocus();
    void makeCurrent();
    void doneCurrent();
    // The framebuffer frames are drawn into (0 without a context).
    unsigned defaultFramebufferObject() const { return m_target.framebuffer; }

    // Asks for one frame of the whole view (or of rect, device pixels) on a later turn of
    // the event loop; requests while one is queued, and all while inactive, are dropped.
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const QRectF& rect);
    // On (the default), a view draws at most once per display refresh (DisplayLink's
    // frame, a steady train of them): a request before the refresh after the last frame's is
    // drawn at that refresh.
    // Benchmarks of drawing turn it off, to draw as fast as frames can be made. Every view.
    static void setFramesPaced(bool paced);

    // Draws a frame now and returns it, in device pixels; null when there is no context.
    QImage grabFramebuffer();

    // Throws GLException off the main thread.
    void beginDraw() override;
    void endDraw() override;
    int drawingCounter() const { return m_drawingCounter; }

    // What the renderer draws first in a frame and often draws the same again (the editors'
    // lanes), kept as a picture in the view's context.
    KRGLLayer& contentLayer() { return m_contentLayer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Makes the context, its surface and the framebuffer; false when OpenGL is not there.
    bool initialize();
    // The framebuffer's texture follows the backing size.
    void sizeFramebuffer();
    // Asks the renderer for a frame into the framebuffer and reads it into m_image.
    void render();
    void requestFrame(const QRectF& rect);
    void updateScaleFactor(bool always);
    QRectF backingRect() const;

    KROpenGLViewRenderer* m_renderer = nullptr;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
    bool m_failed = false;
    KRGLRenderTarget m_target;
    QSize m_framebufferSize;
    bool m_readBgra = false;
    QImage m_image;
    std::vector<uchar> m_spareRow; // turning the frame upright
    KRGLLayer m_contentLayer;
    bool m_dirty = false;
    qint64 m_refresh = -1; // the display refresh the last frame took (ns, the views' clock)
    bool m_active = true;
    int m_drawingCounter = 0;
    double m_scaleFactor = 1;
    QRectF m_requestedRect;
    QRectF m_frameRect;
    bool m_hasFrameRect = false;
};
