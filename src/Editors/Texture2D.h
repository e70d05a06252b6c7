#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>

class QImage;

// An OpenGL texture with the size of its content. Creating or deleting one needs a current
// context (KROpenGLView::setGLFocus); the texture belongs to that context. Main thread only.
class Texture2D {
public:
    enum class PixelFormat { RGBA8888 = 1, RGB565 = 2, A8 = 3 };

    // Uploads pixels (null: an uninitialised texture) of width x height; rows of pixels are
    // 4-byte aligned, as QImage keeps them. Throws std::invalid_argument for an unknown format.
    Texture2D(const void* data, PixelFormat format, unsigned width, unsigned height, QSizeF contentSize);
    virtual ~Texture2D();
    Texture2D(const Texture2D&) = delete;
    Texture2D& operator=(const Texture2D&) = delete;

    // A texture of the image, power-of-two sized and at most 1024 x 1024 (larger images are
    // halved until they fit). Null when the image is empty ("Image is Null" is logged).
    static std::unique_ptr<Texture2D> fromImage(const QImage& image);
    // The string drawn white into a grey bitmap of dimensions (rounded up to powers of two),
    // word-wrapped, rows 4-byte aligned: uploaded as alpha, it takes the colour of the colour
    // array. alignment: 0 left, 1 centre, 2 right.
    static QImage stringImage(
        const QString& string, QSizeF dimensions, int alignment, const QString& fontName, double fontSize);

    unsigned name() const { return m_name; }
    QSizeF contentSize() const { return m_size; }
    unsigned pixelsWide() const { return m_width; }
    unsigned pixelsHigh() const { return m_height; }
    PixelFormat pixelFormat() const { return m_format; }
    float maxS() const { return m_maxS; }
    float maxT() const { return m_maxT; }

    // Draw the content with texturing; the colour array is not used. Afterwards texturing
    // is off again, the texture-coordinate array disabled and the colour array enabled, so
    // later primitives draw as KRGLSetColor left them.
    void drawAtPoint(QPointF centre) const;
    void drawInRect(const QRectF& rect) const;
    // points: count points in the unit square, mapped into rect and onto the content.
    void stripPolygon(const QPointF* points, int count, const QRectF& rect) const;
    void fanPolygon(const QPointF* points, int count, const QRectF& rect) const;

    QString description() const;

    // The smallest power of two at or above value (1 for anything below 1).
    static unsigned powerOfTwo(double value);

protected:
    // Takes over `name`, a texture of width x height made elsewhere: it is deleted with this.
    struct Adopt { };
    Texture2D(Adopt, unsigned name, PixelFormat format, unsigned width, unsigned height, QSizeF contentSize);

private:
    void drawVertices(unsigned mode, const float* vertices, const float* coordinates, int count) const;
    void polygon(unsigned mode, const QPointF* points, int count, const QRectF& rect) const;

    unsigned m_name = 0;
    QSizeF m_size;
    unsigned m_width = 0;
    unsigned m_height = 0;
    PixelFormat m_format;
    float m_maxS = 0;
    float m_maxT = 0;
};
