/*
 * Font turns UTF-8 text into glyphs cached as cells of the current KRGLAtlas and draws them. keyAt
 * cuts the text into one-character keys, and any byte that starts no well-formed sequence is
 * replaced. glyphIn looks a key up in the font's own map first, then in the atlas's shared
 * registry under the font's name, size and the character, and only then draws the character with
 * Qt and adds the bitmap to the atlas. atlas() empties the map whenever the current atlas changes,
 * so a Char reference stays valid only until then. drawString either adds quads to the open batch
 * or builds triangle arrays that are drawn once per texture.
 */
#include "Font.h"

#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "Texture2D.h"

#include <QImage>

#include <QFontMetricsF>

#include <string>
#include <vector>

namespace {

// Key used for a byte that starts no valid sequence; that byte alone is consumed, so decoding
// resumes at the next byte.
constexpr Font::Utf8 kReplacement = { 0xEF, 0xBF, 0xBD, 0, 0, 0 };

// The default bounds are the plain continuation range; sequenceLength narrows them only for the
// second byte.
bool continuation(std::uint8_t b, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) { return b >= low && b <= high; }

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there do not form one.
int sequenceLength(const std::uint8_t* p, std::size_t available)
{
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80)
        return 1;
    int n;
    std::uint8_t low = 0x80, high = 0xBF;
    // Lead bytes C0, C1 and F5 to FF match no branch and return 0. For E0 the second byte must lie
    // in A0..BF, so E0 9F BF is refused as an overlong form; ED caps it at 9F, which keeps
    // surrogates out.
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
    // The length check comes before any continuation byte is read. A sequence cut off at the end
    // of the text returns 0, so only its lead byte is replaced.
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

// Needs position < text.size(), because the lead byte is read without a check.
Font::Utf8 Font::keyAt(std::string_view text, std::size_t position, int* bytes)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + position;
    const int n = sequenceLength(p, text.size() - position);
    *bytes = n ? n : 1;
    if (!n)
        return kReplacement;
    // Zero-filled, so a key compares equal whatever text it came from.
    Utf8 key {};
    std::copy_n(p, n, key.begin());
    return key;
}

KRGLAtlas& Font::atlas()
{
    std::shared_ptr<KRGLAtlas> current = KRGLAtlas::current();
    // An expired or different atlas means the cached cells point into textures of another atlas,
    // so they are dropped. This also invalidates every Char reference returned before.
    if (m_atlas.lock() != current) {
        m_glyphs.clear();
        m_atlas = current;
    }
    // The registry keeps the current atlas alive for as long as its context lives.
    return *current;
}

const Font::Char& Font::glyph(std::string_view text, std::size_t position, int* bytes)
{
    return glyphIn(atlas(), text, position, bytes);
}

const Font::Char& Font::glyphIn(KRGLAtlas& atlas, std::string_view text, std::size_t position, int* bytes)
{
    const Utf8 key = keyAt(text, position, bytes);
    auto found = m_glyphs.find(key);
    if (found != m_glyphs.end())
        return found->second;
    // A valid sequence holds no zero byte, so counting up to the first zero gives back its length.
    int length = 0;
    while (length < int(key.size()) && key[std::size_t(length)])
        ++length;
    // The NUL separators keep the name, the size and the character apart. Every Font with the same
    // name and size finds the same registry entry and shares its cell.
    const std::string shared = m_name.toStdString() + '\0' + std::to_string(m_size) + '\0'
        + std::string(reinterpret_cast<const char*>(key.data()), std::size_t(length));
    const KRGLAtlas::Glyph* made = atlas.findGlyph(shared);
    KRGLAtlas::Glyph cell;
    if (!made) {
        const QString character = QString::fromUtf8(reinterpret_cast<const char*>(key.data()), length);
        const QSizeF measured = QFontMetricsF(m_font).size(Qt::TextSingleLine, character);
        const QImage bitmap = Texture2D::stringImage(character, measured, 1, m_name, m_size);
        cell.width = unsigned(measured.width());
        cell.height = unsigned(measured.height());
        cell.cellWidth = unsigned(bitmap.width());
        cell.cellHeight = unsigned(bitmap.height());
        // When the atlas has no room, the cell stays zeroed, so the glyph's texture is 0. It is
        // still registered, so it is not drawn again on every call.
        if (!atlas.addGlyph(
                bitmap.width(), bitmap.height(), bitmap.constBits(), int(bitmap.bytesPerLine()), &cell.cell))
            cell.cell = KRGLAtlas::Cell {};
        atlas.keepGlyph(shared, cell);
        // Points at the local cell, but only until its fields are copied into glyph below.
        made = &cell;
    }
    Char glyph;
    glyph.name = made->cell.texture;
    glyph.width = made->width;
    glyph.height = made->height;
    glyph.textureWidth = made->cellWidth;
    glyph.textureHeight = made->cellHeight;
    glyph.atlasX = made->cell.x;
    glyph.atlasY = made->cell.y;
    // Inserts a new entry, since the lookup above failed.
    return m_glyphs.emplace(key, glyph).first->second;
}

QSize Font::measure(std::string_view text, double scale) const
{
    const QSizeF size
        = QFontMetricsF(m_font).size(Qt::TextSingleLine, QString::fromUtf8(text.data(), qsizetype(text.size())));
    // Truncates; for example, width 40.7 at scale 1 gives 40.
    return QSize(int(size.width() * scale), int(size.height() * scale));
}

void Font::drawString(std::string_view text, int alignment, double x, double y, double z, double scale)
{
    if (text.empty())
        return;
    // The measured width is truncated first, and centring divides it as an integer. A width of 41
    // with alignment 0 moves x left by 20; with alignment 1 it moves x left by 41.
    if (alignment >= 0) {
        const int width = measure(text, scale).width();
        x -= alignment == 0 ? width / 2 : width;
    }
    KRGLAtlas& atlas = this->atlas();
    // The bitmaps' content starts a little inside their edge, as the glyphs were drawn.
    constexpr float inset = 0.006f;
    constexpr float page = float(KRGLAtlas::kPageSize);
    // Texture coordinates of a point of the glyph's bitmap given as a fraction of its size.
    const auto s = [](const Char& g, float u) { return (float(g.atlasX) + u * float(g.textureWidth)) / page; };
    const auto t = [](const Char& g, float v) { return (float(g.atlasY) + v * float(g.textureHeight)) / page; };
    // The far edge is the share of the bitmap that the measured glyph covers, plus the inset.
    // Width 20 in a 32-texel cell gives 0.625 + 0.006. A zero cell avoids dividing by zero.
    const auto far = [](unsigned size, unsigned cell) { return cell ? float(size) / float(cell) + inset : inset; };

    // Only glyphs at z 0 join the batch; any other z goes down the immediate path below.
    if (KRGLBatching() && z == 0) {
        for (std::size_t position = 0; position < text.size();) {
            int bytes = 1;
            const Char& g = glyphIn(atlas, text, position, &bytes);
            position += std::size_t(bytes);
            // A glyph that found no room draws nothing, but x still advances by its width.
            if (g.name) {
                const float xy[4] = { float(x), float(y), float(x + g.width * scale), float(y + g.height * scale) };
                const float st[4] = { s(g, inset), t(g, inset), s(g, far(g.width, g.textureWidth)),
                    t(g, far(g.height, g.textureHeight)) };
                KRGLBatchAlphaQuad(g.name, KRGLQuadColors::Text, xy, st);
            }
            x += g.width * scale;
        }
        return;
    }

    // At once: every glyph of one texture in one draw, kept in storage reused by every call.
    // Each glyph takes colour entries 0..5, as it would drawn on its own.
    static std::vector<float> vertices, coordinates, normals, colors;
    vertices.clear();
    coordinates.clear();
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.EnableClientState(GL_NORMAL_ARRAY);
    // Texture 0 matches no glyph, so the first drawable glyph calls draw() on empty arrays, which
    // returns without drawing.
    unsigned texture = 0;
    const auto draw = [&] {
        const std::size_t count = vertices.size() / 3;
        if (count == 0)
            return;
        // The normals are all (0, 0, -1). They are never cleared, so they only grow when a call
        // needs more vertices than any before it.
        if (normals.size() < 3 * count)
            for (std::size_t i = normals.size() / 3; i < count; ++i)
                normals.insert(normals.end(), { 0, 0, -1 });
        colors.resize(4 * count);
        for (std::size_t i = 0; i < count; ++i)
            std::copy_n(KRGLColorArray() + 4 * (i % 6), 4, colors.data() + 4 * i);
        gl.ColorPointer(4, GL_FLOAT, 0, colors.data());
        gl.NormalPointer(GL_FLOAT, 0, normals.data());
        gl.VertexPointer(3, GL_FLOAT, 0, vertices.data());
        gl.TexCoordPointer(3, GL_FLOAT, 0, coordinates.data());
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.DrawArrays(GL_TRIANGLES, 0, GLsizei(count));
        vertices.clear();
        coordinates.clear();
    };
    const float fz = float(z);
    for (std::size_t position = 0; position < text.size();) {
        int bytes = 1;
        const Char& g = glyphIn(atlas, text, position, &bytes);
        position += std::size_t(bytes);
        if (g.name) {
            // A change of texture first draws the glyphs collected so far, so each draw call binds
            // a single texture.
            if (g.name != texture)
                draw();
            texture = g.name;
            const float left = float(x);
            const float top = float(y);
            const float right = float(x + g.width * scale);
            const float bottom = float(y + g.height * scale);
            // Two triangles per glyph: top-left, bottom-left, bottom-right, then top-left,
            // bottom-right, top-right. They pair with the texture coordinates below, in the same
            // order.
            vertices.insert(vertices.end(),
                { left, top, fz, left, bottom, fz, right, bottom, fz, left, top, fz, right, bottom, fz, right, top,
                    fz });
            const float s0 = s(g, inset), t0 = t(g, inset);
            const float s1 = s(g, far(g.width, g.textureWidth)), t1 = t(g, far(g.height, g.textureHeight));
            coordinates.insert(coordinates.end(),
                { s0, t0, inset, s0, t1, inset, s1, t1, inset, s0, t0, inset, s1, t1, inset, s1, t0, inset });
        }
        x += g.width * scale;
    }
    // Draws the glyphs of the last texture.
    draw();
    // The arrays above are this function's: leave nothing pointing at them.
    gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.DisableClientState(GL_NORMAL_ARRAY);
    // Points the colour array back at the shared colour array.
    gl.ColorPointer(4, GL_FLOAT, 0, KRGLColorArray());
}
