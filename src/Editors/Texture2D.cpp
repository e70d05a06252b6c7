/*
 * Wraps an OpenGL texture. Raw pixels are uploaded as given, while a QImage is first painted into
 * a power-of-two bitmap. maxS and maxT record how much of the texture the content fills. Creating
 * a texture leaves whatever texture the caller had bound still bound. Every draw goes through one
 * routine that flushes batched drawing, binds the texture, draws from client-side arrays and then
 * restores the array state. stringImage only renders a grey bitmap; uploading it is up to the
 * caller.
 */
#include "Texture2D.h"

#include "KRGLDrawing.h"

#include "KRGLFunctions.h"
#include "Log.h"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <stdexcept>
#include <vector>

Texture2D::Texture2D(const void* data, PixelFormat format, unsigned width, unsigned height, QSizeF contentSize)
    : m_size(contentSize)
    , m_width(width)
    , m_height(height)
    , m_format(format)
{
    // The chosen format is passed both as the internal and the external format, so the texture
    // keeps the layout it receives.
    GLenum glFormat;
    GLenum type;
    switch (format) {
    case PixelFormat::RGBA8888:
        glFormat = GL_RGBA;
        type = GL_UNSIGNED_BYTE;
        break;
    case PixelFormat::RGB565:
        glFormat = GL_RGB;
        type = GL_UNSIGNED_SHORT_5_6_5;
        break;
    case PixelFormat::A8:
        glFormat = GL_ALPHA;
        type = GL_UNSIGNED_BYTE;
        break;
    default:
        throw std::invalid_argument("Texture2D: unknown pixel format");
    }
    KRGLFunctions& gl = krgl();
    GLint previous = 0;
    // The previous binding is restored after the upload, so creating a texture does not change
    // what later drawing has bound.
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    gl.GenTextures(1, &m_name);
    gl.BindTexture(GL_TEXTURE_2D, m_name);
    // The default minification filter expects mipmaps, which are never uploaded; without this the
    // texture would be incomplete and sample as nothing.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GLint(glFormat), GLsizei(width), GLsizei(height), 0, glFormat, type, data);
    gl.BindTexture(GL_TEXTURE_2D, GLuint(previous));
    // Content share of the texture: 300 content pixels in a 512-wide texture give 0.5859375. A
    // zero dimension gives 0 instead of dividing by zero.
    m_maxS = width ? float(contentSize.width() / width) : 0;
    m_maxT = height ? float(contentSize.height() / height) : 0;
}

Texture2D::Texture2D(Adopt, unsigned name, PixelFormat format, unsigned width, unsigned height, QSizeF contentSize)
    : m_name(name)
    , m_size(contentSize)
    , m_width(width)
    , m_height(height)
    , m_format(format)
    , m_maxS(width ? float(contentSize.width() / width) : 0)
    , m_maxT(height ? float(contentSize.height() / height) : 0)
{
}

Texture2D::~Texture2D()
{
    // A name of 0 owns nothing, so nothing is deleted.
    if (m_name)
        krgl().DeleteTextures(1, &m_name);
}

unsigned Texture2D::powerOfTwo(double value)
{
    unsigned p = 1;
    // Doubling stops at 2^30 so p cannot overflow: 600 gives 1024, 1 or less gives 1, anything
    // above 2^30 gives 2^30.
    while (p < value && p < (1u << 30))
        p <<= 1;
    return p;
}

std::unique_ptr<Texture2D> Texture2D::fromImage(const QImage& image)
{
    if (image.isNull()) {
        logLine("Image is Null");
        return nullptr;
    }
    unsigned w = powerOfTwo(image.width());
    unsigned h = powerOfTwo(image.height());
    QSizeF content(image.width(), image.height());
    double scale = 1;
    // Halving both sides keeps them proportional. A 3000 x 500 image rounds to 4096 x 512 and ends
    // at 1024 x 128, with content 750 x 125 and scale 0.25.
    while (w > 1024 || h > 1024) {
        w /= 2;
        h /= 2;
        content /= 2;
        scale *= 0.5;
    }
    // An alpha-only image is a mask; anything else is drawn in colour.
    const bool mask = image.format() == QImage::Format_Alpha8;
    QImage bitmap(int(w), int(h), mask ? QImage::Format_Alpha8 : QImage::Format_RGBA8888_Premultiplied);
    bitmap.fill(Qt::transparent);
    {
        // The content occupies the top-left corner: texture row 0 is the image's top row.
        QPainter painter(&bitmap);
        // Source mode copies the image's pixels, alpha included, instead of blending them over the
        // transparent fill.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (scale != 1)
            painter.scale(scale, scale);
        painter.drawImage(QPointF(0, 0), image);
    }
    // The upload copies the bitmap's bits while the bitmap is still alive.
    return std::make_unique<Texture2D>(
        bitmap.constBits(), mask ? PixelFormat::A8 : PixelFormat::RGBA8888, w, h, content);
}

QImage Texture2D::stringImage(
    const QString& string, QSizeF dimensions, int alignment, const QString& fontName, double fontSize)
{
    // Dimensions are truncated to whole pixels before rounding up, so 100.7 x 20 gives a 128 x 32
    // bitmap. The text is still laid out in the unrounded rectangle.
    const unsigned w = powerOfTwo(double(int(dimensions.width())));
    const unsigned h = powerOfTwo(double(int(dimensions.height())));
    QImage bitmap(int(w), int(h), QImage::Format_Grayscale8);
    bitmap.fill(0);
    {
        QPainter painter(&bitmap);
        QFont font(fontName);
        font.setPixelSize(qMax(1, int(fontSize)));
        painter.setFont(font);
        painter.setPen(Qt::white);
        const Qt::Alignment horizontal = alignment == 1 ? Qt::AlignHCenter
            : alignment == 2                            ? Qt::AlignRight
                                                        : Qt::AlignLeft;
        painter.drawText(QRectF(QPointF(0, 0), dimensions), int(horizontal | Qt::AlignTop | Qt::TextWordWrap), string);
    }
    return bitmap;
}

void Texture2D::drawVertices(unsigned mode, const float* vertices, const float* coordinates, int count) const
{
    // Pending batched primitives are drawn first, before the client arrays are switched to this
    // texture's.
    KRGLFlushBatch();
    KRGLFunctions& gl = krgl();
    gl.Enable(GL_TEXTURE_2D);
    gl.BindTexture(GL_TEXTURE_2D, m_name);
    gl.DisableClientState(GL_COLOR_ARRAY);
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, 0, vertices);
    gl.TexCoordPointer(2, GL_FLOAT, 0, coordinates);
    gl.DrawArrays(mode, 0, count);
    // The arrays live on this call's stack: leave nothing pointing at them.
    gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.Disable(GL_TEXTURE_2D);
    // The vertex array stays enabled; texturing goes off and the colour array comes back on for
    // later drawing.
    gl.EnableClientState(GL_COLOR_ARRAY);
}

void Texture2D::drawAtPoint(QPointF centre) const
{
    const float w = float(m_size.width());
    const float h = float(m_size.height());
    const float x = float(centre.x());
    const float y = float(centre.y());
    const float vertices[] = { x - w / 2, y - h / 2, x - w / 2, y + h / 2, x + w / 2, y - h / 2, x + w / 2, y + h / 2 };
    const float coordinates[] = { 0, 0, 0, m_maxT, m_maxS, 0, m_maxS, m_maxT };
    drawVertices(GL_TRIANGLE_STRIP, vertices, coordinates, 4);
}

void Texture2D::drawInRect(const QRectF& rect) const
{
    const float x = float(rect.x());
    const float y = float(rect.y());
    const float r = float(rect.x() + rect.width());
    const float b = float(rect.y() + rect.height());
    // The corners run across and then down, unlike drawAtPoint, but each vertex still pairs with
    // its matching content corner.
    const float vertices[] = { x, y, r, y, x, b, r, b };
    const float coordinates[] = { 0, 0, m_maxS, 0, 0, m_maxT, m_maxS, m_maxT };
    drawVertices(GL_TRIANGLE_STRIP, vertices, coordinates, 4);
}

void Texture2D::polygon(unsigned mode, const QPointF* points, int count, const QRectF& rect) const
{
    if (count <= 0)
        return;
    std::vector<float> vertices(2 * std::size_t(count));
    std::vector<float> coordinates(2 * std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // A point in the unit square maps into rect and onto the content. (0.5, 1) in a 200 x 100
        // rect at (10, 10) becomes vertex (110, 110) with coordinate (0.5 maxS, maxT).
        vertices[2 * i] = float(rect.x() + rect.width() * points[i].x());
        vertices[2 * i + 1] = float(rect.y() + rect.height() * points[i].y());
        coordinates[2 * i] = float(points[i].x()) * m_maxS;
        coordinates[2 * i + 1] = float(points[i].y()) * m_maxT;
    }
    drawVertices(mode, vertices.data(), coordinates.data(), count);
}

void Texture2D::stripPolygon(const QPointF* points, int count, const QRectF& rect) const
{
    polygon(GL_TRIANGLE_STRIP, points, count, rect);
}

void Texture2D::fanPolygon(const QPointF* points, int count, const QRectF& rect) const
{
    polygon(GL_TRIANGLE_FAN, points, count, rect);
}

QString Texture2D::description() const
{
    return QStringLiteral("<Texture2D = %1 | Name = %2 | Dimensions = %3x%4 | Coordinates = (%5, %6)>")
        .arg(QString::asprintf("%p", static_cast<const void*>(this)))
        .arg(m_name)
        .arg(m_width)
        .arg(m_height)
        .arg(double(m_maxS))
        .arg(double(m_maxT));
}
