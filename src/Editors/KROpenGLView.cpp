#include "KROpenGLView.h"

#include "GLException.h"
#include "KRGLFunctions.h"
#include "KROpenGLViewRenderer.h"
#include "Log.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

KROpenGLView::KROpenGLView(QWidget* parent)
    : QOpenGLWidget(parent)
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGLES);
    format.setVersion(1, 1);
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    setFormat(format);
    m_scaleFactor = devicePixelRatioF();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
            &KROpenGLView::applicationExecutionModeChanged);
}

KROpenGLView::~KROpenGLView()
{
    m_renderer = nullptr;
    if (context()) {
        makeCurrent();
        doneCurrent();
    }
}

void KROpenGLView::prepareEnvironment()
{
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
}

int KROpenGLView::backingWidth() const { return qRound(width() * devicePixelRatioF()); }

int KROpenGLView::backingHeight() const { return qRound(height() * devicePixelRatioF()); }

QRectF KROpenGLView::backingRect() const { return QRectF(0, 0, backingWidth(), backingHeight()); }

void KROpenGLView::applicationExecutionModeChanged(Qt::ApplicationState state)
{
    // On the desktop an unfocused window is merely "inactive" and keeps showing the editors
    // (playback goes on), so only a hidden or suspended application stops drawing.
    const bool active = state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
    const bool resumed = active && !m_active;
    m_active = active;
    // Requests dropped while inactive would otherwise leave a stale frame on screen.
    if (resumed)
        setNeedsDisplay();
}

void KROpenGLView::setGLFocus()
{
    if (context())
        makeCurrent();
}

void KROpenGLView::setNeedsDisplay() { requestFrame(backingRect()); }

void KROpenGLView::setNeedsDisplayInRect(const QRectF& rect) { requestFrame(rect); }

void KROpenGLView::requestFrame(const QRectF& rect)
{
    if (!m_active || m_dirty)
        return;
    m_dirty = true;
    m_requestedRect = rect;
    // Never inside the requesting call, so a renderer may ask for frames while drawing.
    // The queued call dies with the view.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dirty = false;
            m_frameRect = m_requestedRect;
            m_hasFrameRect = true;
            update();
        },
        Qt::QueuedConnection);
}

void KROpenGLView::beginDraw()
{
    GLException::requireMainThread();
    if (m_drawingCounter == 0) {
        KRGLFunctions& gl = krgl();
        QOpenGLContext* current = QOpenGLContext::currentContext();
        // Another editor, a label or texture creation may have left its own context current.
        if (current && current != context())
            gl.Flush();
        if (context() && current != context())
            makeCurrent();
        const int w = backingWidth();
        const int h = backingHeight();
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, defaultFramebufferObject());
        gl.Viewport(0, 0, w, h);
        gl.MatrixMode(GL_PROJECTION);
        gl.LoadIdentity();
        gl.Orthof(0, GLfloat(w), GLfloat(h), 0, -1, 1);
        gl.MatrixMode(GL_MODELVIEW);
        gl.LoadIdentity();
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (GLenum cap : { GL_DITHER, GL_ALPHA_TEST, GL_BLEND, GL_STENCIL_TEST, GL_FOG, GL_TEXTURE_2D, GL_DEPTH_TEST })
            gl.Disable(cap);
    }
    ++m_drawingCounter;
}

void KROpenGLView::endDraw()
{
    // Qt composites the framebuffer after paintGL; there is nothing to present here.
    if (m_drawingCounter > 0)
        --m_drawingCounter;
}

void KROpenGLView::initializeGL()
{
    QOpenGLContext* gl = context();
    const QSurfaceFormat format = gl->format();
    if (!gl->isOpenGLES() || format.majorVersion() != 1)
        logLine("OpenGL view: asked for OpenGL ES 1.1, got %s %d.%d", gl->isOpenGLES() ? "OpenGL ES" : "OpenGL",
            format.majorVersion(), format.minorVersion());
    KRGLFunctions::loadReal(gl);
}

void KROpenGLView::resizeGL(int, int)
{
    KRGLFunctions& gl = krgl();
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, defaultFramebufferObject());
    const GLenum status = gl.CheckFramebufferStatusOES(GL_FRAMEBUFFER_OES);
    if (status != GL_FRAMEBUFFER_COMPLETE_OES)
        logLine("failed to make complete framebuffer object %x", status);
    updateScaleFactor(true);
    setNeedsDisplay();
}

void KROpenGLView::updateScaleFactor(bool always)
{
    const double factor = devicePixelRatioF();
    if (!always && factor == m_scaleFactor)
        return;
    m_scaleFactor = factor;
    if (m_renderer)
        m_renderer->openGLViewDidChangeScaleFactor(this, factor);
}

void KROpenGLView::paintGL()
{
    // A move to a screen of another pixel ratio rebuilds the framebuffer without a resize.
    updateScaleFactor(false);
    const QRectF rect = m_hasFrameRect ? m_frameRect : backingRect();
    m_hasFrameRect = false;
    if (m_renderer)
        m_renderer->openGLViewRenderContent(this, rect);
}
