#pragma once

#include <QRectF>

class KROpenGLView;

// What draws a view's content: the editor controllers. Called on the main thread.
class KROpenGLViewRenderer {
public:
    virtual ~KROpenGLViewRenderer() = default;
    // The view's device pixel ratio; sizes that depend on the screen derive from it.
    virtual void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) = 0;
    // Draws a frame; rect is in device pixels. The renderer brackets its drawing with the
    // view's beginDraw/endDraw, and covers the whole frame: it starts with what the last one
    // left (a renderer clears it first, or draws a picture of all of it).
    virtual void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) = 0;
};
