/*
 * Turns a texture into a drawing target. fit picks power-of-two texture dimensions and a content
 * size for the requested size. makeTarget creates the framebuffer and texture to that fit. The
 * private constructor hands the texture to Texture2D and clears it to white. beginDraw and endDraw
 * nest: only the outermost pair switches the framebuffer and projection and then restores the
 * previous framebuffer.
 */
#include "KRTextureRenderer.h"

#include "GLException.h"
#include "KRGLFunctions.h"

void KRTextureRenderer::fit(QSizeF contentSize, unsigned* width, unsigned* height, QSizeF* fitted)
{
    unsigned w = powerOfTwo(double(int(contentSize.width())));
    unsigned h = powerOfTwo(double(int(contentSize.height())));
    // Both sides are halved together with the content, so the content keeps its share of the
    // texture; e.g. 4096 x 1024 becomes 2048 x 512 with the content halved once.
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

// The framebuffer and texture, the texture sampled as every Texture2D is.
KRGLRenderTarget makeTarget(const Fitted& fitted)
{
    KRGLRenderTarget target;
    target.reserve(int(fitted.width), int(fitted.height)); // logged when not complete
    KRGLFunctions& gl = krgl();
    // The caller's bound texture is saved and bound again, so setting up this texture disturbs no
    // other drawing.
    GLint previous = 0;
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    gl.BindTexture(GL_TEXTURE_2D, target.texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    gl.BindTexture(GL_TEXTURE_2D, GLuint(previous));
    return target;
}

} // namespace

// Fitted is computed once per argument from the same input, so all three agree, and the target
// exists before the Texture2D base is built.
KRTextureRenderer::KRTextureRenderer(QSizeF contentSize)
    : KRTextureRenderer(Fitted(contentSize).size, Fitted(contentSize).width, Fitted(contentSize).height,
        makeTarget(Fitted(contentSize)))
{
}

KRTextureRenderer::KRTextureRenderer(QSizeF fitted, unsigned width, unsigned height, KRGLRenderTarget target)
    : Texture2D(Adopt {}, target.texture, PixelFormat::RGBA8888, width, height, fitted)
    , m_target(target)
{
    // Drawn through the nesting counter, so a fresh renderer always ends with the caller's
    // framebuffer bound again.
    beginDraw();
    KRGLFunctions& gl = krgl();
    gl.ClearColor(1, 1, 1, 1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    endDraw();
}

KRTextureRenderer::~KRTextureRenderer()
{
    // Texture2D deletes the texture itself, so only the framebuffer is left for release.
    m_target.texture = 0; // Texture2D's
    m_target.release();
}

void KRTextureRenderer::beginDraw()
{
    GLException::requireMainThread();
    // Only the outermost call saves the bound framebuffer and sets the viewport and a y-up
    // projection in content pixels.
    if (m_drawingCounter == 0) {
        KRGLFunctions& gl = krgl();
        gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &m_previousFramebuffer);
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, m_target.framebuffer);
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
    // An endDraw without a matching beginDraw is ignored rather than driving the counter negative.
    if (m_drawingCounter == 0)
        return;
    if (--m_drawingCounter == 0)
        krgl().BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(m_previousFramebuffer));
}
