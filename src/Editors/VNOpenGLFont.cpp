/*
 * Wraps a Font glyph cache, made from a name and an integer size, to draw and measure text.
 * drawString converts to UTF-8 and draws through drawUtf8. A font with an empty name or a
 * non-finite size has no cache, so it draws nothing and measures 0 by 0.
 */
#include "VNOpenGLFont.h"

#include "KRGLDrawing.h"

#include "Font.h"
#include "KRGLFunctions.h"

#include <cmath>

VNOpenGLFont::VNOpenGLFont()
    : VNOpenGLFont(QStringLiteral("Helvetica"), 36)
{
}

VNOpenGLFont::VNOpenGLFont(const QString& name, double size)
    : m_size(size)
{
    // Without a name there is no font to draw with: such a font draws nothing.
    if (!name.isEmpty() && std::isfinite(size))
        m_font = std::make_unique<Font>(name.toStdString(), int(size));
}

VNOpenGLFont::~VNOpenGLFont() = default;

std::shared_ptr<VNOpenGLFont> VNOpenGLFont::fontWithName(const QString& name, double size)
{
    return std::make_shared<VNOpenGLFont>(name, size);
}

void VNOpenGLFont::drawString(const QString& string, const QRectF& rect) const
{
    if (!m_font)
        return;
    const QByteArray text = string.toUtf8();
    drawUtf8(std::string_view(text.constData(), std::size_t(text.size())), rect);
}

void VNOpenGLFont::drawUtf8(std::string_view utf8, const QRectF& rect) const
{
    if (!m_font)
        return;
    // In a batch the glyphs join it, and the batch switches blending on where they start.
    if (KRGLBatching()) {
        // In a batch, no GL state is set here.
        m_font->drawString(utf8, -1, std::round(rect.x()), std::round(rect.y()), 0, 1);
        return;
    }
    KRGLFunctions& gl = krgl();
    // Outside a batch, the depth test is switched off and alpha blending on around the glyphs, and
    // texturing is switched off afterwards.
    gl.Disable(GL_DEPTH_TEST);
    gl.Enable(GL_TEXTURE_2D);
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    m_font->drawString(utf8, -1, std::round(rect.x()), std::round(rect.y()), 0, 1);
    gl.Disable(GL_TEXTURE_2D);
}

QSizeF VNOpenGLFont::sizeOfString(const QString& string) const
{
    if (!m_font)
        return QSizeF(0, 0);
    const QByteArray text = string.toUtf8();
    return QSizeF(m_font->measure(std::string_view(text.constData(), std::size_t(text.size())), 1));
}
