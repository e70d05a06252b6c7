#include "KROpenGLView.h"

#include "GLException.h"
#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "KROpenGLViewRenderer.h"
#include "Log.h"
#include "MainRunLoop.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSurfaceFormat>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace {

bool g_framesPaced = true;

constexpr qint64 kRefreshNs = qint64(DisplayLink::kFrameDuration * 1e9);

// Nanoseconds on a steady clock every view shares.
qint64 refreshClock()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.nsecsElapsed();
}

// With TESSARO2_FRAME_LOG=<file>, when each frame of every view began (CLOCK_MONOTONIC,
// seconds, one a line) is written there as the process exits: a benchmark outside counts
// the frames of a gesture it times on the same clock. Otherwise nothing is kept.
class FrameLog {
public:
    static FrameLog* instance()
    {
        static FrameLog* log = std::getenv("TESSARO2_FRAME_LOG") ? new FrameLog : nullptr;
        return log;
    }

    void frameBegan()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        m_starts.push_back(double(t.tv_sec) + double(t.tv_nsec) * 1e-9);
    }

private:
    FrameLog()
        : m_path(std::getenv("TESSARO2_FRAME_LOG"))
    {
        m_starts.reserve(1 << 16);
        std::atexit([] { instance()->write(); });
    }

    void write() const
    {
        if (FILE* file = std::fopen(m_path.c_str(), "w")) {
            for (double start : m_starts)
                std::fprintf(file, "%.6f\n", start);
            std::fclose(file);
        }
    }

    std::string m_path;
    std::vector<double> m_starts;
};

QSurfaceFormat es11Format()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGLES);
    format.setVersion(1, 1);
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    return format;
}

} // namespace

KROpenGLView::KROpenGLView(QWidget* parent)
    : QWidget(parent)
{
    // Every frame covers the whole view.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    m_scaleFactor = devicePixelRatioF();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &KROpenGLView::applicationExecutionModeChanged);
}

KROpenGLView::~KROpenGLView()
{
    m_renderer = nullptr;
    if (m_context) {
        makeCurrent();
        m_target.release();
        m_contentLayer.release();
        // Destroyed while current, so that what lives in the context (the atlas) goes with it.
        m_context.reset();
    }
    m_surface.reset();
}

void KROpenGLView::prepareEnvironment()
{
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
}

// The factor as of the last resize or frame: asking the widget finds its screen, which
// allocates, and a warm frame allocates nothing.
int KROpenGLView::backingWidth() const { return qRound(width() * m_scaleFactor); }

int KROpenGLView::backingHeight() const { return qRound(height() * m_scaleFactor); }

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

bool KROpenGLView::initialize()
{
    if (m_context)
        return true;
    if (m_failed)
        return false;
    const QSurfaceFormat format = es11Format();
    auto surface = std::make_unique<QOffscreenSurface>(screen());
    surface->setFormat(format);
    surface->create();
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(format);
    context->setScreen(screen());
    if (!surface->isValid() || !context->create() || !context->makeCurrent(surface.get())) {
        logLine("OpenGL view: no OpenGL ES context");
        m_failed = true;
        return false;
    }
    const QSurfaceFormat made = context->format();
    if (!context->isOpenGLES() || made.majorVersion() != 1)
        logLine("OpenGL view: asked for OpenGL ES 1.1, got %s %d.%d", context->isOpenGLES() ? "OpenGL ES" : "OpenGL",
            made.majorVersion(), made.minorVersion());
    KRGLFunctions::loadReal(context.get());
    m_readBgra = context->hasExtension("GL_EXT_read_format_bgra");
    m_surface = std::move(surface);
    m_context = std::move(context);
    sizeFramebuffer();
    return true;
}

void KROpenGLView::sizeFramebuffer()
{
    const QSize size(std::max(1, backingWidth()), std::max(1, backingHeight()));
    if (size == m_framebufferSize)
        return;
    m_framebufferSize = size;
    m_target.reserve(size.width(), size.height());
    // Pixels as OpenGL reads them: BGRA bytes are the raster's own 32-bit RGB.
    m_image = QImage(size, m_readBgra ? QImage::Format_RGB32 : QImage::Format_RGBX8888);
}

void KROpenGLView::makeCurrent()
{
    if (!m_context)
        return;
    if (QOpenGLContext::currentContext() != m_context.get())
        m_context->makeCurrent(m_surface.get());
    krgl().BindFramebufferOES(GL_FRAMEBUFFER_OES, m_target.framebuffer);
}

void KROpenGLView::doneCurrent()
{
    if (m_context && QOpenGLContext::currentContext() == m_context.get())
        m_context->doneCurrent();
}

void KROpenGLView::setGLFocus()
{
    if (m_context)
        makeCurrent();
}

void KROpenGLView::setNeedsDisplay() { requestFrame(backingRect()); }

void KROpenGLView::setNeedsDisplayInRect(const QRectF& rect) { requestFrame(rect); }

void KROpenGLView::setFramesPaced(bool paced) { g_framesPaced = paced; }

void KROpenGLView::requestFrame(const QRectF& rect)
{
    if (!m_active || m_dirty)
        return;
    m_dirty = true;
    m_requestedRect = rect;
    const auto deliver = [this] {
        m_dirty = false;
        m_frameRect = m_requestedRect;
        m_hasFrameRect = true;
        update();
    };
    // Never inside the requesting call, so a renderer may ask for frames while drawing;
    // and no sooner than the display refresh after the last frame's, however many sources
    // (the display link, meters, notifications, input) ask in between: a frame the display
    // never shows is work thrown away. The queued call dies with the view.
    const qint64 wait = g_framesPaced && m_refresh >= 0 ? m_refresh + kRefreshNs - refreshClock() : 0;
    if (wait <= 0)
        QMetaObject::invokeMethod(this, deliver, Qt::QueuedConnection);
    else
        QTimer::singleShot(std::chrono::milliseconds((wait + 999'999) / 1'000'000), Qt::PreciseTimer, this, deliver);
}

void KROpenGLView::beginDraw()
{
    GLException::requireMainThread();
    if (m_drawingCounter == 0) {
        KRGLFunctions& gl = krgl();
        QOpenGLContext* current = QOpenGLContext::currentContext();
        // Another editor, a label or texture creation may have left its own context current.
        if (current && current != m_context.get())
            gl.Flush();
        if (m_context && current != m_context.get())
            m_context->makeCurrent(m_surface.get());
        const int w = backingWidth();
        const int h = backingHeight();
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, m_target.framebuffer);
        gl.Viewport(0, 0, w, h);
        gl.MatrixMode(GL_PROJECTION);
        gl.LoadIdentity();
        gl.Orthof(0, GLfloat(w), GLfloat(h), 0, -1, 1);
        gl.MatrixMode(GL_MODELVIEW);
        gl.LoadIdentity();
        for (GLenum cap : { GL_DITHER, GL_ALPHA_TEST, GL_BLEND, GL_STENCIL_TEST, GL_FOG, GL_TEXTURE_2D, GL_DEPTH_TEST })
            gl.Disable(cap);
        KRGLSetFrameBounds(w, h);
        KRGLSetFrameTexture(m_target.texture);
    }
    ++m_drawingCounter;
}

void KROpenGLView::endDraw()
{
    // The frame is read back once the renderer returns; there is nothing to present here.
    if (m_drawingCounter > 0 && --m_drawingCounter == 0) {
        KRGLSetFrameBounds(0, 0);
        KRGLSetFrameTexture(0);
    }
}

void KROpenGLView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (event->size().isEmpty() || !initialize())
        return;
    makeCurrent();
    updateScaleFactor(true);
    sizeFramebuffer();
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

void KROpenGLView::render()
{
    makeCurrent();
    // A move to a screen of another pixel ratio changes the backing without a resize.
    updateScaleFactor(false);
    sizeFramebuffer();
    const QRectF rect = m_hasFrameRect ? m_frameRect : backingRect();
    m_hasFrameRect = false;
    if (m_renderer)
        m_renderer->openGLViewRenderContent(this, rect);
    // The renderer may have left another context current.
    makeCurrent();
    const int w = m_framebufferSize.width();
    const int h = m_framebufferSize.height();
    KRGLFunctions& gl = krgl();
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    uchar* const pixels = m_image.bits();
    gl.ReadPixels(0, 0, w, h, m_readBgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // OpenGL's rows run bottom up. Swapped a row at a time (QImage::mirror swaps pixel by pixel).
    const std::size_t rowBytes = std::size_t(m_image.bytesPerLine());
    m_spareRow.resize(rowBytes);
    for (int top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
        uchar* upper = pixels + std::size_t(top) * rowBytes;
        uchar* lower = pixels + std::size_t(bottom) * rowBytes;
        std::memcpy(m_spareRow.data(), upper, rowBytes);
        std::memcpy(upper, lower, rowBytes);
        std::memcpy(lower, m_spareRow.data(), rowBytes);
    }
    m_image.setDevicePixelRatio(m_scaleFactor);
}

void KROpenGLView::paintEvent(QPaintEvent* event)
{
    if (!initialize())
        return;
    // Frames keep to a steady train of refreshes, as on a display that has them: a frame
    // late by less than half a refresh takes the refresh it was due at, so what made it late
    // (the timer's milliseconds, a busy turn of the event loop) does not put off the next
    // one too; a frame after a pause starts the train again.
    const qint64 now = refreshClock();
    if (m_refresh >= 0 && now - (m_refresh + kRefreshNs) < kRefreshNs / 2)
        m_refresh += kRefreshNs;
    else
        m_refresh = now;
    if (FrameLog* log = FrameLog::instance())
        log->frameBegan();
    render();
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect area = event->rect();
    const double s = m_image.devicePixelRatio();
    painter.drawImage(QRectF(area), m_image, QRectF(area.x() * s, area.y() * s, area.width() * s, area.height() * s));
}

QImage KROpenGLView::grabFramebuffer()
{
    if (!initialize())
        return {};
    render();
    return m_image;
}
