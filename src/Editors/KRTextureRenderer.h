#pragma once

#include "KRFrameBufferRenderer.h"
#include "KRGLDrawing.h"
#include "Texture2D.h"

// A texture that can be drawn into: beginDraw binds a framebuffer whose colour attachment is
// the texture, with a projection in content pixels, origin at the bottom left, y up (the
// texture's own orientation). Power-of-two sized, at most 2048 x 2048 (larger contents are
// halved until they fit). Made and used with a current context; main thread only.
class KRTextureRenderer : public Texture2D, public KRFrameBufferRenderer {
public:
    // Content size in pixels; the texture starts opaque white.
    explicit KRTextureRenderer(QSizeF contentSize);
    ~KRTextureRenderer() override;

    void beginDraw() override;
    // Binds again the framebuffer that was bound at the outermost beginDraw.
    void endDraw() override;

    // The texture dimensions and content size a renderer of contentSize gets.
    static void fit(QSizeF contentSize, unsigned* width, unsigned* height, QSizeF* fitted);

private:
    KRTextureRenderer(QSizeF fitted, unsigned width, unsigned height, KRGLRenderTarget target);

    // Its texture is this texture, which Texture2D deletes; the framebuffer is this one's.
    KRGLRenderTarget m_target;
    int m_drawingCounter = 0;
    int m_previousFramebuffer = 0;
};
