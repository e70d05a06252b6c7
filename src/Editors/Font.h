#pragma once

#include "KRGLAtlas.h"

#include <QFont>
#include <QSize>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

// The glyph cache of one font at one pixel size: one cell of the context's atlas (KRGLAtlas) per
// distinct character, made on first use and kept until the cache is destroyed; fonts of the
// same name and size share their cells. A string is drawn in one draw call, or joins the open
// batch (KRGLBeginBatch) as quads of the atlas. Text is UTF-8 from anywhere
// (track titles come from session files): a byte that does not start a well-formed sequence
// is drawn as U+FFFD, so no key ever holds more than one character. Main thread only, with
// the context the textures belong to current.
class Font {
public:
    // The bytes of one UTF-8 character, the rest zero; compared bytewise.
    using Utf8 = std::array<std::uint8_t, 6>;

    struct Char {
        unsigned name = 0; // the texture the glyph is drawn from (0: it found no room)
        unsigned width = 0;
        unsigned height = 0;
        // The glyph's bitmap: its measured size rounded up to powers of two.
        unsigned textureWidth = 0;
        unsigned textureHeight = 0;
        // Where that bitmap lies in the texture, in texels.
        int atlasX = 0;
        int atlasY = 0;
    };

    Font(std::string_view name, int size);

    // Draws the string with its top-left corner at (x, y) in the colour array's colour
    // (vertices 0..5 of it). alignment < 0 leaves x as given; 0 centres on x; >= 1 ends at x.
    void drawString(std::string_view text, int alignment, double x, double y, double z, double scale);
    // The string's size in pixels at the scale, truncated.
    QSize measure(std::string_view text, double scale) const;
    // The glyph of the character starting at position; bytes receives how many bytes it spans (>= 1).
    const Char& glyph(std::string_view text, std::size_t position, int* bytes);

    std::size_t glyphCount() const { return m_glyphs.size(); }
    // The key the character at position is cached under, and its length in bytes.
    static Utf8 keyAt(std::string_view text, std::size_t position, int* bytes);

private:
    const Char& glyphIn(KRGLAtlas& atlas, std::string_view text, std::size_t position, int* bytes);
    // The atlas the cached glyphs live in; when the current one differs, the cache starts again.
    KRGLAtlas& atlas();

    QString m_name;
    int m_size;
    QFont m_font;
    std::map<Utf8, Char> m_glyphs;
    std::weak_ptr<KRGLAtlas> m_atlas;
};
