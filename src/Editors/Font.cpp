#include "Font.h"

#include "KRGLFunctions.h"

#include <QFontMetricsF>

namespace {

constexpr Font::Utf8 kReplacement = { 0xEF, 0xBF, 0xBD, 0, 0, 0 };

bool continuation(std::uint8_t b, std::uint8_t low = 0x80, std::uint8_t high = 0xBF)
{
    return b >= low && b <= high;
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there do not form one.
int sequenceLength(const std::uint8_t* p, std::size_t available)
{
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80)
        return 1;
    int n;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (available < std::size_t(n) || !continuation(p[1], low, high))
        return 0;
    for (int i = 2; i < n; ++i)
        if (!continuation(p[i]))
            return 0;
    return n;
}

} // namespace

Font::Font(std::string_view name, int size)
    : m_name(QString::fromUtf8(name.data(), qsizetype(name.size())))
    , m_size(size)
    , m_font(m_name)
{
    // The bitmaps are drawn 1:1, so the size is in pixels.
    m_font.setPixelSize(qMax(1, size));
}

Font::Utf8 Font::keyAt(std::string_view text, std::size_t position, int* bytes)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + position;
    const int n = sequenceLength(p, text.size() - position);
    *bytes = n ? n : 1;
    if (!n)
        return kReplacement;
    Utf8 key {};
    std::copy_n(p, n, key.begin());
    return key;
}

const Font::Char& Font::glyph(std::string_view text, std::size_t position, int* bytes)
{
    const Utf8 key = keyAt(text, position, bytes);
    auto found = m_glyphs.find(key);
    if (found != m_glyphs.end())
        return found->second;
    int length = 0;
    while (length < int(key.size()) && key[std::size_t(length)])
        ++length;
    const QString character = QString::fromUtf8(reinterpret_cast<const char*>(key.data()), length);
    const QSizeF measured = QFontMetricsF(m_font).size(Qt::TextSingleLine, character);
    Char glyph;
    glyph.texture = Texture2D::fromString(character, measured, 1, m_name, m_size);
    glyph.name = glyph.texture->name();
    glyph.width = unsigned(measured.width());
    glyph.height = unsigned(measured.height());
    glyph.textureWidth = glyph.texture->pixelsWide();
    glyph.textureHeight = glyph.texture->pixelsHigh();
    return m_glyphs.emplace(key, std::move(glyph)).first->second;
}

QSize Font::measure(std::string_view text, double scale) const
{
    const QSizeF size = QFontMetricsF(m_font).size(
        Qt::TextSingleLine, QString::fromUtf8(text.data(), qsizetype(text.size())));
    return QSize(int(size.width() * scale), int(size.height() * scale));
}

void Font::drawString(std::string_view text, int alignment, double x, double y, double z, double scale)
{
    if (text.empty())
        return;
    if (alignment >= 0) {
        const int width = measure(text, scale).width();
        x -= alignment == 0 ? width / 2 : width;
    }
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.EnableClientState(GL_NORMAL_ARRAY);
    // The textures' content starts a little inside their edge, as the glyphs were drawn.
    constexpr float inset = 0.006f;
    const float normals[18] = { 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1 };
    gl.NormalPointer(GL_FLOAT, 0, normals);
    const float fz = float(z);
    for (std::size_t position = 0; position < text.size();) {
        int bytes = 1;
        const Char& g = glyph(text, position, &bytes);
        position += std::size_t(bytes);
        const float left = float(x);
        const float top = float(y);
        const float right = float(x + g.width * scale);
        const float bottom = float(y + g.height * scale);
        const float vertices[18] = { left, top, fz, left, bottom, fz, right, bottom, fz, left, top, fz, right, bottom,
            fz, right, top, fz };
        const float u = g.textureWidth ? float(g.width) / float(g.textureWidth) + inset : inset;
        const float v = g.textureHeight ? float(g.height) / float(g.textureHeight) + inset : inset;
        const float coordinates[18] = { inset, inset, inset, inset, v, inset, u, v, inset, inset, inset, inset, u, v,
            inset, u, inset, inset };
        gl.VertexPointer(3, GL_FLOAT, 0, vertices);
        gl.TexCoordPointer(3, GL_FLOAT, 0, coordinates);
        gl.BindTexture(GL_TEXTURE_2D, g.name);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        x += g.width * scale;
    }
    // The arrays above live on this call's stack: leave nothing pointing at them.
    gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.DisableClientState(GL_NORMAL_ARRAY);
}
