#pragma once

#include <QRectF>

class KROpenGLView;

// Something that draws itself into a rectangle (device pixels) of a view, inside its bracket.
class KROpenGLCell {
public:
    virtual ~KROpenGLCell() = default;
    virtual void renderFrame(const QRectF& frame, KROpenGLView* view) = 0;
};
