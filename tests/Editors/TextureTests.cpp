/*
 * Checks the texture, font and offscreen-rendering code with a RecordingGL active, and inspects
 * the textures, draws, calls and enabled state it captures. Texture2D turns a QImage into a
 * power-of-two texture and draws it. Font uploads one atlas cell per distinct UTF-8 key into a
 * shared page and draws each string as a single batch of triangles. VNOpenGLFont draws with
 * blending and measures strings. KRTextureRenderer sizes a texture and redirects drawing into it
 * between beginDraw and endDraw. The tests that touch images or fonts call testApplication first,
 * for the Qt application object.
 */
#include "Font.h"
#include "KRGLDrawing.h"
#include "KRTextureRenderer.h"
#include "RecordingGL.h"
#include "Texture2D.h"
#include "VNOpenGLFont.h"

#include <QImage>

#include <gtest/gtest.h>

TEST(Texture2D, ImagesArePowerOfTwoSizedAndHalvedBeyond1024)
{
    testApplication();
    struct Case {
        int width, height;
        QImage::Format format;
        unsigned texWidth, texHeight;
        QSizeF content;
        GLenum glFormat;
    };
    // Width and height are rounded up to powers of two. The 3000 by 500 image is halved twice, to
    // 750 by 125, because 1500 still exceeds 1024. The alpha-only image gets an alpha-only
    // texture.
    const Case cases[] = {
        { 100, 30, QImage::Format_ARGB32, 128, 32, QSizeF(100, 30), GL_RGBA },
        { 3000, 500, QImage::Format_RGB32, 1024, 128, QSizeF(750, 125), GL_RGBA },
        { 1, 1, QImage::Format_ARGB32, 1, 1, QSizeF(1, 1), GL_RGBA },
        { 16, 20, QImage::Format_Alpha8, 16, 32, QSizeF(16, 20), GL_ALPHA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // A fresh RecordingGL per case lets each case expect exactly one texture.
        RecordingGL gl;
        QImage image(c.width, c.height, c.format);
        image.fill(Qt::red);
        auto texture = Texture2D::fromImage(image);
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelsWide(), c.texWidth);
        EXPECT_EQ(texture->pixelsHigh(), c.texHeight);
        EXPECT_EQ(texture->contentSize(), c.content);
        // maxS and maxT are the fraction of the texture that the content fills, for example 750 /
        // 1024 for the halved image.
        EXPECT_FLOAT_EQ(texture->maxS(), float(c.content.width() / c.texWidth));
        EXPECT_FLOAT_EQ(texture->maxT(), float(c.content.height() / c.texHeight));
        ASSERT_EQ(gl.textures.size(), 1u);
        EXPECT_EQ(gl.textures[0].width, int(c.texWidth));
        EXPECT_EQ(gl.textures[0].format, c.glFormat);
        EXPECT_EQ(gl.boundTexture, 0u); // the binding before is restored
        const unsigned name = texture->name();
        // Releasing the last reference deletes exactly the texture's own name.
        texture.reset();
        EXPECT_EQ(gl.deletedTextures, std::vector<GLuint> { name });
    }
    RecordingGL gl;
    // A null image yields no texture, and no GL texture is created for it.
    EXPECT_EQ(Texture2D::fromImage(QImage()), nullptr);
    EXPECT_TRUE(gl.textures.empty());
}

TEST(Texture2D, SpotChecksOfTheFirstNumbers)
{
    testApplication();
    RecordingGL gl;
    auto texture = Texture2D::fromImage(QImage(100, 30, QImage::Format_ARGB32));
    // 100 / 128 = 0.78125 and 30 / 32 = 0.9375, the content's share of its 128 by 32 texture.
    EXPECT_FLOAT_EQ(texture->maxS(), 0.78125f);
    EXPECT_FLOAT_EQ(texture->maxT(), 0.9375f);
    // A pixel-format value the constructor does not accept is rejected with std::invalid_argument.
    EXPECT_THROW(Texture2D(nullptr, Texture2D::PixelFormat(7), 4, 4, QSizeF(4, 4)), std::invalid_argument);
}

TEST(Texture2D, DrawingUsesTheContentAndLeavesNoDanglingArrays)
{
    testApplication();
    RecordingGL gl;
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    auto texture = Texture2D::fromImage(image);
    // Setting the colour for 4 vertices leaves the colour array enabled. The clear then drops the
    // calls recorded so far.
    KRGLSetColor(KRGLColor::grey(1, 1), 4);
    gl.clear();
    // drawAtPoint centres the 16 by 16 content on the point: x runs from 100 - 8 to 100 + 8, and y
    // from 50 - 8 to 50 + 8.
    texture->drawAtPoint(QPointF(100, 50));
    ASSERT_EQ(gl.draws.size(), 1u);
    const RecordedDraw& d = gl.draws[0];
    EXPECT_EQ(d.mode, GLenum(GL_TRIANGLE_STRIP));
    EXPECT_EQ(d.vertices, (std::vector<float> { 92, 42, 92, 58, 108, 42, 108, 58 }));
    // Upright: the image's top row (t = 0) at the top (smaller y), its left column at the left.
    EXPECT_EQ(d.texCoords, (std::vector<float> { 0, 0, 0, 1, 1, 0, 1, 1 }));
    // The draw sends no colours of its own. The colour array stays enabled as before, while the
    // texture-coordinate array and texturing are switched off again afterwards.
    EXPECT_TRUE(d.colors.empty());
    EXPECT_EQ(d.texture, texture->name());
    EXPECT_FALSE(gl.enabledArrays.count(GL_TEXTURE_COORD_ARRAY));
    EXPECT_FALSE(gl.enabledCaps.count(GL_TEXTURE_2D));
    EXPECT_TRUE(gl.enabledArrays.count(GL_COLOR_ARRAY));

    gl.clear();
    // drawInRect fills the rectangle corner to corner, in a different vertex order from
    // drawAtPoint. The image's top row, t = 0, still lands at y 0.
    texture->drawInRect(QRectF(0, 0, 32, 8));
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].vertices, (std::vector<float> { 0, 0, 32, 0, 0, 8, 32, 8 }));
    EXPECT_EQ(gl.draws[0].texCoords, (std::vector<float> { 0, 0, 1, 0, 0, 1, 1, 1 }));
}

TEST(Font, OneAtlasCellPerDistinctCharacterKeyedByItsUtf8BytesAndOneDrawPerString)
{
    testApplication();
    RecordingGL gl;
    Font font("Helvetica", 12);
    // Every glyph takes entries 0..5 of the colour array, whatever the entries after them hold.
    KRGLSetColor(KRGLColor::rgba(0, 1, 0), 12);
    KRGLSetColor(KRGLColor::rgba(1, 0, 0), 6);
    // The arguments after the text are the alignment (-1 draws from x), then x, y, z and a scale.
    font.drawString("ab", -1, 0, 0, 0, 1);
    font.drawString("ab", -1, 0, 20, 0, 1);
    // Two draws of the same two characters make two glyphs, not four.
    EXPECT_EQ(font.glyphCount(), 2u);
    ASSERT_EQ(gl.draws.size(), 2u);
    // Each glyph is six vertices, so "ab" is 12 vertices with four colour components each.
    ASSERT_EQ(gl.draws[1].colors.size(), 4u * 12);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(gl.draws[1].colors[4 * i + 1], 0.0f) << "vertex " << i;
    ASSERT_EQ(gl.textures.size(), 1u); // the atlas's page
    EXPECT_EQ(gl.textures[0].format, GLenum(GL_ALPHA));
    // There are two sub-image uploads, one per distinct glyph, and none for the second string.
    EXPECT_EQ(gl.count("TexSubImage2D"), 2);
    ASSERT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(gl.draws[0].count, 12);
    // Distinct characters lie side by side in the page.
    int n = 0;
    const Font::Char& a = font.glyph("a", 0, &n);
    const Font::Char& b = font.glyph("b", 0, &n);
    EXPECT_EQ(a.name, b.name);
    // b's cell lies to the right of a's, with at least one pixel between them.
    EXPECT_GE(b.atlasX, a.atlasX + int(a.textureWidth) + 1);
    // Another font of the same name and size finds the cells already made.
    Font again("Helvetica", 12);
    again.drawString("ba", -1, 0, 0, 0, 1);
    // The new Font object with the same name and size reuses the existing cells, so nothing more
    // is uploaded.
    EXPECT_EQ(gl.count("TexSubImage2D"), 2);

    int bytes = 0;
    // keyAt returns the character at a byte offset as a six-byte key, zero-padded after its UTF-8
    // bytes, and reports how many bytes it read.
    const Font::Utf8 key = Font::keyAt("\xC3\xA9", 0, &bytes); // e with an acute accent
    EXPECT_EQ(bytes, 2);
    EXPECT_EQ(key, (Font::Utf8 { 0xC3, 0xA9, 0, 0, 0, 0 }));
    font.drawString("\xC3\xA9", -1, 0, 0, 0, 1);
    // The two-byte character adds one more glyph.
    EXPECT_EQ(font.glyphCount(), 3u);
}

TEST(Font, MalformedUtf8BecomesReplacementGlyphsAndNeverOverrunsTheKeyOrTheText)
{
    testApplication();
    // Every malformed position maps to this key, zero-padded to six bytes.
    const Font::Utf8 replacement { 0xEF, 0xBF, 0xBD, 0, 0, 0 };
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> lengths;
        std::vector<bool> replaced;
    };
    // Each case lists, for every key read, how many bytes it took and whether it became the
    // replacement. In every case listed, a malformed position takes exactly one byte.
    const Case cases[] = {
        { "0xFF lead (7 leading ones)",
            "\xFF"
            "a",
            { 1, 1 }, { true, false } },
        { "0xFE lead", "\xFE\x80\x80\x80\x80\x80\x80", { 1, 1, 1, 1, 1, 1, 1 }, std::vector<bool>(7, true) },
        { "sequence cut at the end", "a\xE2\x82", { 1, 1, 1 }, { false, true, true } },
        { "lone continuation", "\x80", { 1 }, { true } },
        { "overlong slash", "\xC0\xAF", { 1, 1 }, { true, true } },
        { "surrogate", "\xED\xA0\x80", { 1, 1, 1 }, { true, true, true } },
        { "above U+10FFFF", "\xF4\x90\x80\x80", { 1, 1, 1, 1 }, std::vector<bool>(4, true) },
        { "four-byte emoji", "\xF0\x9F\x8E\xB5", { 4 }, { false } },
        { "euro sign", "\xE2\x82\xAC", { 3 }, { false } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> lengths;
        std::vector<bool> replaced;
        // The loop advances by the count keyAt reports, so it only ends if that count is positive
        // at every step.
        for (std::size_t at = 0; at < c.text.size();) {
            int n = 0;
            const Font::Utf8 key = Font::keyAt(c.text, at, &n);
            lengths.push_back(n);
            replaced.push_back(key == replacement);
            at += std::size_t(n);
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(replaced, c.replaced);
    }
    // Only the text's own bytes are read, even when the buffer goes on behind them.
    const char buffer[] = "\xE2\x82\xAC";
    int n = 0;
    // The view holds 2 of the 3 bytes, so keyAt must treat the sequence as cut short even though
    // the third byte follows in memory.
    EXPECT_EQ(Font::keyAt(std::string_view(buffer, 2), 0, &n), replacement);

    RecordingGL gl;
    Font font("Helvetica", 12);
    // The three malformed bytes become three replacement glyphs that share one cell: one glyph,
    // and one draw of 3 * 6 = 18 vertices.
    font.drawString("\xFF\xFE\xC0", -1, 0, 0, 0, 1);
    EXPECT_EQ(font.glyphCount(), 1u);
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].count, 3 * 6);
}

TEST(Font, DrawStringQuadsAlignmentAndTheEmptyString)
{
    testApplication();
    RecordingGL gl;
    Font font("Helvetica", 20);
    // An empty string issues no GL call at all.
    font.drawString("", -1, 5, 5, 0, 1);
    EXPECT_TRUE(gl.calls.empty());

    // At scale 2 the quad is twice the glyph's size. It is drawn as two triangles of
    // three-component vertices, with normals.
    font.drawString("W", -1, 10, 30, 0.5, 2);
    ASSERT_EQ(gl.draws.size(), 1u);
    const RecordedDraw& d = gl.draws[0];
    EXPECT_EQ(d.mode, GLenum(GL_TRIANGLES));
    EXPECT_EQ(d.count, 6);
    EXPECT_EQ(d.vertexSize, 3);
    EXPECT_TRUE(d.normals);
    int bytes = 0;
    const Font::Char& g = font.glyph("W", 0, &bytes);
    const float w = float(g.width * 2), h = float(g.height * 2);
    EXPECT_EQ(d.vertices,
        (std::vector<float> {
            10, 30, 0.5, 10, 30 + h, 0.5, 10 + w, 30 + h, 0.5, 10, 30, 0.5, 10 + w, 30 + h, 0.5, 10 + w, 30, 0.5 }));
    // The glyph's own bitmap coordinates, inset by 0.006 of it, placed where it lies in the page.
    const float page = KRGLAtlas::kPageSize;
    const float u = float(g.width) / float(g.textureWidth) + 0.006f;
    const float v = float(g.height) / float(g.textureHeight) + 0.006f;
    ASSERT_EQ(d.texCoordSize, 3);
    // Texture coordinates come three per vertex, so indexes 6 and 7 are the third vertex's s and
    // t, and index 0 is the first vertex's s.
    EXPECT_FLOAT_EQ(d.texCoords[6], (float(g.atlasX) + u * float(g.textureWidth)) / page);
    EXPECT_FLOAT_EQ(d.texCoords[7], (float(g.atlasY) + v * float(g.textureHeight)) / page);
    EXPECT_FLOAT_EQ(d.texCoords[0], (float(g.atlasX) + 0.006f * float(g.textureWidth)) / page);
    EXPECT_EQ(d.texture, g.name);
    // The draw switches off again the arrays it enabled.
    EXPECT_FALSE(gl.enabledArrays.count(GL_TEXTURE_COORD_ARRAY));
    EXPECT_FALSE(gl.enabledArrays.count(GL_NORMAL_ARRAY));

    // Centred and right-aligned text moves left by half and all of its measured width.
    const int width = font.measure("W", 1).width();
    gl.clear();
    font.drawString("W", 0, 100, 0, 0, 1);
    font.drawString("W", 1, 100, 0, 0, 1);
    ASSERT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(gl.draws[0].vertices[0], float(100 - width / 2));
    EXPECT_EQ(gl.draws[1].vertices[0], float(100 - width));
}

TEST(VNOpenGLFont, DrawsBlendedTextAtTheRoundedCornerAndMeasures)
{
    testApplication();
    RecordingGL gl;
    VNOpenGLFont font;
    // A default VNOpenGLFont has size 36.
    EXPECT_EQ(font.size(), 36);
    // The rect's origin, 10.6 and 3.2, is rounded to 11 and 3 for the first vertex.
    font.drawString("x", QRectF(10.6, 3.2, 1, 1));
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].vertices[0], 11);
    EXPECT_EQ(gl.draws[0].vertices[1], 3);
    EXPECT_TRUE(gl.enabledCaps.count(GL_BLEND));
    EXPECT_FALSE(gl.enabledCaps.count(GL_TEXTURE_2D));
    // The blend function with these two values is set once for the draw, and texturing is off
    // again afterwards.
    EXPECT_EQ(gl.count("BlendFunc(770, 771)"), 1);
    EXPECT_GT(font.sizeOfString("xx").width(), font.sizeOfString("x").width());

    // A font with an empty family name draws nothing and measures zero.
    VNOpenGLFont none(QString(), 12);
    gl.clear();
    none.drawString("x", QRectF(0, 0, 1, 1));
    EXPECT_TRUE(gl.calls.empty());
    EXPECT_EQ(none.sizeOfString("x"), QSizeF(0, 0));
}

TEST(KRTextureRenderer, SizingBracketAndStartsWhite)
{
    struct Case {
        QSizeF content;
        unsigned width, height;
        QSizeF fitted;
    };
    // In the first case, 3000 is halved to 1500, whose next power of two is 2048, and 50 rounds up
    // to 64. In the second, 100 becomes 128. In the third, the height 2.9 gives a texture height
    // of 2, while the fitted size keeps 2.9.
    for (const Case& c : { Case { QSizeF(3000, 100), 2048, 64, QSizeF(1500, 50) },
             Case { QSizeF(100, 100), 128, 128, QSizeF(100, 100) }, Case { QSizeF(1, 2.9), 1, 2, QSizeF(1, 2.9) } }) {
        unsigned w, h;
        QSizeF fitted;
        KRTextureRenderer::fit(c.content, &w, &h, &fitted);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(fitted, c.fitted);
    }

    RecordingGL gl;
    // The renderer must put back whichever framebuffer was bound before it.
    gl.boundFramebuffer = 7; // a widget's framebuffer
    {
        KRTextureRenderer renderer(QSizeF(100, 50));
        // The texture is sized by fit (100 becomes 128), allocated without pixels, and cleared
        // once to white.
        EXPECT_EQ(gl.textures.at(0).width, 128);
        EXPECT_FALSE(gl.textures[0].hasPixels);
        EXPECT_EQ(gl.count("ClearColor(1, 1, 1, 1)"), 1);
        EXPECT_EQ(gl.boundFramebuffer, 7);
        gl.clear();
        // With nested beginDraw calls, only the outer one sets the projection and viewport and
        // switches framebuffers. The previous framebuffer comes back only at the final, matching
        // endDraw.
        renderer.beginDraw();
        renderer.beginDraw();
        renderer.endDraw();
        // The projection spans the content, 100 by 50, not the 128-wide texture.
        EXPECT_EQ(gl.count("Orthof(0, 100, 0, 50, -1, 1)"), 1);
        EXPECT_EQ(gl.count("Viewport(0, 0, 100, 50)"), 1);
        EXPECT_NE(gl.boundFramebuffer, 7);
        renderer.endDraw();
        EXPECT_EQ(gl.boundFramebuffer, 7);
    }
    // Leaving the scope deletes one framebuffer and one texture.
    EXPECT_EQ(gl.count("DeleteFramebuffersOES(1)"), 1);
    EXPECT_EQ(gl.count("DeleteTextures(1)"), 1);
}
