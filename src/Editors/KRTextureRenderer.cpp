#include "KRTextureRenderer.h"

#include "GLException.h"
#include "KRGLFunctions.h"
#include "Log.h"

void KRTextureRenderer::fit(QSizeF contentSize, unsigned* width, unsigned* height, QSizeF* fitted)
{
    unsigned w = powerOfTwo(double(int(contentSize.width())));
    unsigned h = powerOfTwo(double(int(contentSize.height())));
    while (w > 2048 || h > 2048) {
        w /= 2;
        h /= 2;
        contentSize /= 2;
    }
    *width = w;
    *height = h;
    *fitted = contentSize;
}

namespace {

struct Fitted {
    unsigned width, height;
    QSizeF size;
    explicit Fitted(QSizeF content) { KRTextureRenderer::fit(content, &width, &height, &size); }
};

} // namespace

KRTextureRenderer::KRTextureRenderer(QSizeF contentSize)
    : KRTextureRenderer(Fitted(contentSize).size, Fitted(contentSize).width, Fitted(contentSize).height)
{
}

KRTextureRenderer::KRTextureRenderer(QSizeF fitted, unsigned width, unsigned height)
    : Texture2D(nullptr, PixelFormat::RGBA8888, width, height, fitted)
{
    KRGLFunctions& gl = krgl();
    GLint previous = 0;
    gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
    gl.GenFramebuffersOES(1, &m_framebuffer);
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, m_framebuffer);
    gl.FramebufferTexture2DOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D, name(), 0);
    const GLenum status = gl.CheckFramebufferStatusOES(GL_FRAMEBUFFER_OES);
    if (status != GL_FRAMEBUFFER_COMPLETE_OES)
        logLine("Failed to make complete framebuffer object %x", status);
    // Qt draws its widgets into framebuffers of its own: go back to the one that was bound, not to 0.
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(previous));
    beginDraw();
    gl.ClearColor(1, 1, 1, 1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    endDraw();
}

KRTextureRenderer::~KRTextureRenderer()
{
    if (m_framebuffer)
        krgl().DeleteFramebuffersOES(1, &m_framebuffer);
}

void KRTextureRenderer::beginDraw()
{
    GLException::requireMainThread();
    if (m_drawingCounter == 0) {
        KRGLFunctions& gl = krgl();
        gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &m_previousFramebuffer);
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, m_framebuffer);
        const QSizeF size = contentSize();
        gl.Viewport(0, 0, GLsizei(size.width()), GLsizei(size.height()));
        gl.MatrixMode(GL_PROJECTION);
        gl.LoadIdentity();
        gl.Orthof(0, GLfloat(size.width()), 0, GLfloat(size.height()), -1, 1);
    }
    ++m_drawingCounter;
}

void KRTextureRenderer::endDraw()
{
    if (m_drawingCounter == 0)
        return;
    if (--m_drawingCounter == 0)
        krgl().BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(m_previousFramebuffer));
}
