#include "Font.h"
#include "GLException.h"
#include "KRGLAtlas.h"
#include "KRGLDrawing.h"
#include "RealtimeGuard.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <thread>

namespace {

std::vector<float> colorEntry(int i)
{
    const float* c = KRGLColorArray() + 4 * i;
    return { c[0], c[1], c[2], c[3] };
}

} // namespace

TEST(KRGLDrawing, SetColorReadsGreyAndRgbaAndFillsOnlyTheAnnouncedVertices)
{
    RecordingGL gl;
    KRGLSetColor(KRGLColor::rgba(0, 0, 0, 0), -1); // known background in every entry
    KRGLSetColor(KRGLColor::grey(0.5f, 1), 1);
    EXPECT_EQ(colorEntry(0), (std::vector<float> { 0.5f, 0.5f, 0.5f, 1 }));
    EXPECT_EQ(colorEntry(1), (std::vector<float> { 0, 0, 0, 0 }));

    KRGLSetColor(KRGLColor::rgba(0.1f, 0.2f, 0.3f, 0.4f), 100000);
    EXPECT_EQ(colorEntry(KRGLColorArrayCapacity - 1), (std::vector<float> { 0.1f, 0.2f, 0.3f, 0.4f }));
    EXPECT_TRUE(gl.enabledArrays.count(GL_COLOR_ARRAY));
    EXPECT_EQ(gl.count("ColorPointer(4, 5126, 0)"), 3);

    // An unknown component count changes nothing.
    gl.clear();
    KRGLColor odd;
    odd.count = 3;
    odd.components[0] = 0.9f;
    KRGLSetColor(odd, 4);
    EXPECT_EQ(colorEntry(0), (std::vector<float> { 0.1f, 0.2f, 0.3f, 0.4f }));
    EXPECT_TRUE(gl.calls.empty());
}

TEST(KRGLDrawing, ClearWithColorAcceptsNoGreyAndRgbaComponentsOnly)
{
    RecordingGL gl;
    KRGLClearWithColor(KRGLColor::none());
    KRGLClearWithColor(KRGLColor::grey(0.25f, 0.5f));
    KRGLClearWithColor(KRGLColor::rgba(1, 0, 0, 1));
    KRGLColor odd;
    odd.count = 1;
    KRGLClearWithColor(odd);
    EXPECT_EQ(gl.calls,
        (std::vector<std::string> { "ClearColor(0, 0, 0, 0)", "Clear(16384)", "ClearColor(0.25, 0.25, 0.25, 0.5)",
            "Clear(16384)", "ClearColor(1, 0, 0, 1)", "Clear(16384)" }));
}

TEST(KRGLDrawing, PrimitivesIssueOneDrawWithTheirVerticesInTheSetColor)
{
    struct Case {
        const char* name;
        void (*draw)();
        GLenum mode;
        std::vector<float> vertices;
    };
    const Case cases[] = {
        { "fill rect", [] { KRGLFillRect(10, 20, 30, 40); }, GL_TRIANGLE_STRIP, { 10, 20, 40, 20, 10, 60, 40, 60 } },
        { "triangle", [] { KRGLFillTriangle(1, 2, 3, 4, 5, 6); }, GL_TRIANGLES, { 1, 2, 3, 4, 5, 6 } },
        { "line", [] { KRGLDrawLine(1.5, 2, 7, 8.25); }, GL_LINES, { 1.5, 2, 7, 8.25 } },
        { "stroke rect", [] { KRGLStrokeRect(0, 0, 5, 6); }, GL_LINE_LOOP, { 0, 0, 5, 0, 5, 6, 0, 6 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingGL gl;
        KRGLSetColor(KRGLColor::rgba(0.2f, 0.4f, 0.6f, 1), 4);
        gl.clear();
        c.draw();
        ASSERT_EQ(gl.draws.size(), 1u);
        const RecordedDraw& d = gl.draws[0];
        EXPECT_EQ(d.mode, c.mode);
        EXPECT_EQ(d.vertexSize, 2);
        EXPECT_EQ(d.vertices, c.vertices);
        ASSERT_EQ(d.colors.size(), 4u * std::size_t(d.count));
        for (int i = 0; i < d.count; ++i)
            EXPECT_EQ(d.colors[4 * std::size_t(i) + 1], 0.4f);
        EXPECT_TRUE(gl.enabledArrays.count(GL_VERTEX_ARRAY));
        EXPECT_TRUE(gl.enabledArrays.count(GL_COLOR_ARRAY));
    }
}

TEST(KRGLDrawing, CircleSegmentsFollowTheRadiusAndStayWithinTheColorArray)
{
    RecordingGL gl;
    KRGLFillCircle(50, 60, 1);
    ASSERT_EQ(gl.draws.size(), 1u);
    const RecordedDraw& d = gl.draws[0];
    EXPECT_EQ(d.mode, GLenum(GL_TRIANGLE_FAN));
    EXPECT_EQ(d.count, 14); // d = 12 segments, centre and closing point
    EXPECT_EQ(d.vertices[0], 50);
    EXPECT_EQ(d.vertices[1], 60);
    EXPECT_FLOAT_EQ(d.vertices[2], 51);
    EXPECT_FLOAT_EQ(d.vertices[26], 51); // the fan closes on its first rim point
    EXPECT_NEAR(d.vertices[27], 60, 1e-5);

    gl.clear();
    KRGLFillCircle(0, 0, 0.05);
    KRGLFillCircle(0, 0, -3);
    KRGLFillCircle(0, 0, std::nan(""));
    EXPECT_TRUE(gl.draws.empty());

    // A huge disc must not read colours beyond the colour array.
    KRGLFillCircle(0, 0, 1e6);
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_LE(gl.draws[0].count, KRGLColorArrayCapacity);
}

TEST(KRGLDrawing, RoundedRectDrawsColumnsForRoundedEndsOnly)
{
    RecordingGL gl;
    KRGLFillRoundedRect(0, 10, 20, 100, 8, 2);
    // Ends of r + 1 full-height columns each, and the middle rectangle.
    ASSERT_EQ(gl.draws.size(), 7u);
    EXPECT_EQ(gl.draws[0].vertices, (std::vector<float> { 10, 20, 10, 28 }));
    EXPECT_EQ(gl.draws[3].vertices, (std::vector<float> { 12, 20, 108, 20, 12, 28, 108, 28 }));
    EXPECT_EQ(gl.draws[6].vertices, (std::vector<float> { 110, 20, 110, 28 }));

    // The playhead label's corners (0xA): right-hand corners rounded, left columns full.
    gl.clear();
    KRGLFillRoundedRect(KRGLCornerTopRight | KRGLCornerBottomRight, 0, 0, 40, 16, 4);
    ASSERT_EQ(gl.draws.size(), 11u);
    EXPECT_EQ(gl.draws[0].vertices, (std::vector<float> { 0, 0, 0, 16 }));
    // Last right column at x + w: the arc has closed to a single point at mid-height.
    EXPECT_EQ(gl.draws[10].vertices, (std::vector<float> { 40, 4, 40, 12 }));

    gl.clear();
    KRGLFillRoundedRect(0xF, 0, 0, 10, 10, -1);
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].mode, GLenum(GL_TRIANGLE_STRIP));
}

TEST(KRGLDrawing, LineBatchDrawsOnceInTheFirstTwoColoursAndEmpties)
{
    RecordingGL gl;
    KRGLSetColor(KRGLColor::rgba(1, 0, 0, 1), 2);
    KRGLAddLine(0, 0, 0, 10);
    KRGLAddLine(1, 0, 1, 5);
    EXPECT_TRUE(gl.draws.empty());
    EXPECT_EQ(KRGLBatchedLineCount(), 2u);
    KRGLFlushLines();
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].mode, GLenum(GL_LINES));
    EXPECT_EQ(gl.draws[0].count, 4);
    EXPECT_EQ(gl.draws[0].vertices, (std::vector<float> { 0, 0, 0, 10, 1, 0, 1, 5 }));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(gl.draws[0].colors[4 * std::size_t(i)], 1.0f);
    KRGLFlushLines();
    EXPECT_EQ(gl.draws.size(), 1u);
}

TEST(KRGLDrawing, LineBatchBeyondTheColorArrayIsDrawnInSeveralCalls)
{
    RecordingGL gl;
    KRGLSetColor(KRGLColor::grey(1, 1), 2);
    for (int i = 0; i < 10000; ++i)
        KRGLAddLine(i, 0, i, 1);
    KRGLFlushLines();
    ASSERT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(gl.draws[0].count, KRGLColorArrayCapacity);
    EXPECT_EQ(gl.draws[1].count, 20000 - KRGLColorArrayCapacity);
    EXPECT_EQ(gl.draws[1].vertices[0], 8192.0f);
    EXPECT_EQ(KRGLBatchedLineCount(), 0u);
}

TEST(KRGLDrawing, FlushingOffTheMainThreadThrowsAndKeepsTheBatch)
{
    RecordingGL gl;
    KRGLAddLine(0, 0, 5, 5);
    std::string name, reason;
    std::thread worker([&] {
        try {
            KRGLFlushLines();
        } catch (const GLException& e) {
            name = GLException::name();
            reason = e.reason();
        }
    });
    worker.join();
    EXPECT_EQ(name, "GLException");
    EXPECT_EQ(reason, "Draw only main thread please");
    EXPECT_TRUE(gl.calls.empty());
    EXPECT_EQ(KRGLBatchedLineCount(), 1u);
    KRGLFlushLines();
    EXPECT_EQ(gl.draws.size(), 1u);
}

TEST(DrawingBatch, FillsLinesAndTextAreOneStreamOfTrianglesInTheOrderDrawn)
{
    testApplication();
    RecordingGL gl;
    Font font("Helvetica", 12);
    KRGLBeginBatch();
    KRGLSetColor(KRGLColor::rgba(1, 0, 0), 4);
    KRGLFillRect(0, 0, 10, 10);
    KRGLBeginBatch(); // nested: still one batch
    KRGLSetColor(KRGLColor::grey(0.5f), 2);
    KRGLDrawLine(0, 5, 10, 5); // horizontal: widened up and down by half the width
    KRGLEndBatch();
    KRGLSetColor(KRGLColor::rgba(0, 0, 1), 2);
    KRGLAddLine(2, 0, 2, 10); // vertical: widened left and right
    KRGLFlushLines();
    KRGLSetLineWidth(3);
    KRGLDrawLine(0, 0, 0, 0); // no length: nothing, as in OpenGL
    KRGLDrawLine(0, 20, 10, 20);
    KRGLSetLineWidth(1);
    KRGLSetColor(KRGLColor::rgba(0, 1, 0), 6);
    font.drawString("ab", -1, 0, 30, 0, 1);
    KRGLFillTriangle(20, 0, 30, 0, 20, 10);
    EXPECT_EQ(gl.count("DrawArrays"), 0);
    KRGLEndBatch();

    // The fills and lines before the text in one untextured draw; the text switches texturing
    // and blending on, and what follows it joins its draw.
    ASSERT_EQ(gl.draws.size(), 2u);
    const RecordedDraw& shapes = gl.draws[0];
    EXPECT_EQ(shapes.mode, GLenum(GL_TRIANGLES));
    EXPECT_FALSE(shapes.textured);
    ASSERT_EQ(shapes.count, 6 * 4); // a rectangle and three lines as two triangles each
    EXPECT_EQ(shapes.vertices[0], 0.0f);
    EXPECT_EQ(shapes.colors[0], 1.0f);
    EXPECT_EQ(std::vector<float>(shapes.vertices.begin() + 12, shapes.vertices.begin() + 16),
        (std::vector<float> { 0, 4.5f, 0, 5.5f }));
    EXPECT_NEAR(shapes.colors[4 * 6], 128 / 255.0, 1e-6);
    EXPECT_EQ(std::vector<float>(shapes.vertices.begin() + 24, shapes.vertices.begin() + 28),
        (std::vector<float> { 1.5f, 0, 2.5f, 0 }));
    EXPECT_EQ(shapes.colors[4 * 12 + 2], 1.0f);
    EXPECT_EQ(std::vector<float>(shapes.vertices.begin() + 36, shapes.vertices.begin() + 40),
        (std::vector<float> { 0, 18.5f, 0, 21.5f }));

    const RecordedDraw& text = gl.draws[1];
    EXPECT_TRUE(text.textured);
    EXPECT_TRUE(text.blended);
    EXPECT_EQ(text.count, 2 * 6 + 3);
    EXPECT_EQ(text.colors[1], 1.0f);
    // The triangle after the text samples the atlas's opaque corner: its colour stays its own.
    EXPECT_FLOAT_EQ(text.texCoords[2 * 12], KRGLAtlas::kOpaqueCoordinate);
    EXPECT_EQ(gl.count("Enable(3042)"), 1);
    EXPECT_FALSE(gl.enabledCaps.count(GL_TEXTURE_2D));
    EXPECT_FALSE(gl.enabledArrays.count(GL_TEXTURE_COORD_ARRAY));

    // Colours for later primitives come from the colour array again.
    gl.clear();
    KRGLSetColor(KRGLColor::rgba(0, 1, 0), 4);
    KRGLFillRect(0, 0, 1, 1);
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].colors[1], 1.0f);
}

TEST(DrawingBatch, ClearingDrawsWhatCameBeforeAndAWarmBatchAllocatesNothing)
{
    RecordingGL gl;
    KRGLBeginBatch();
    KRGLFillRect(0, 0, 10, 10);
    KRGLClearWithColor(KRGLColor::grey(0));
    EXPECT_EQ(gl.draws.size(), 1u);
    KRGLFillRect(20, 20, 1, 1);
    KRGLEndBatch();
    EXPECT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(KRGLBatchedVertexCount(), 0u);

    gl.quiet = true;
    const auto frame = [] {
        KRGLBeginBatch();
        KRGLSetColor(KRGLColor::grey(0.5f), 4);
        for (int i = 0; i < 2000; ++i) {
            KRGLFillRect(i, 0, 1, 10);
            KRGLDrawLine(i, 0, i, 10);
            KRGLAddLine(i, 10, i, 20);
        }
        KRGLFlushLines();
        KRGLEndBatch();
    };
    frame();
    RealtimeGuard guard;
    frame();
    if (RealtimeGuard::seesAllocations()) {
        EXPECT_EQ(guard.allocations(), 0u);
    }
}

namespace {

// Area of the triangles of a draw, per colour (red, green, blue as bytes).
std::map<std::array<int, 3>, double> areaByColour(const RecordedDraw& d)
{
    std::map<std::array<int, 3>, double> areas;
    for (int i = 0; i + 2 < d.count; i += 3) {
        const float* v = d.vertices.data() + 2 * i;
        const double area = std::abs((v[2] - v[0]) * (v[5] - v[1]) - (v[4] - v[0]) * (v[3] - v[1])) / 2;
        const float* c = d.colors.data() + 4 * i;
        areas[{ int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)), int(std::lround(c[2] * 255)) }] += area;
    }
    return areas;
}

} // namespace

TEST(DrawingBatch, ColoursGoIntoTheStreamAndTrianglesAreCutToTheFrame)
{
    RecordingGL gl;
    KRGLSetFrameBounds(100, 50);
    KRGLBeginBatch();
    KRGLSetColor(KRGLColor::rgba(1, 0, 0), 4);
    KRGLFillRect(-10, 10, 30, 10); // its left third outside
    KRGLSetColor(KRGLColor::rgba(0, 0, 1), 4);
    KRGLFillRect(200, 0, 10, 10); // wholly outside
    KRGLDrawLine(50, 0, 50, 50); // inside: 1 x 50
    KRGLDrawLine(0, 0, 100, 0); // its upper half outside
    KRGLFillTriangle(-50, 25, 150, 25, 50, std::nan("")); // not a triangle
    KRGLSetColor(KRGLColor::rgba(0, 1, 0), 4);
    const float xy[4] = { 90, 40, 110, 60 };
    const float st[4] = { 0, 0, 1, 1 };
    KRGLBatchAlphaQuad(7, KRGLQuadColors::Uniform, xy, st); // a quarter inside
    // Colour changes inside a batch reach OpenGL with the stream only.
    EXPECT_TRUE(gl.calls.empty());
    KRGLEndBatch();
    KRGLSetFrameBounds(0, 0);

    ASSERT_EQ(gl.draws.size(), 2u);
    std::map<std::array<int, 3>, double> areas;
    for (const RecordedDraw& d : gl.draws) {
        for (int i = 0; i < d.count; ++i) {
            EXPECT_GE(d.vertices[2 * i], 0);
            EXPECT_LE(d.vertices[2 * i], 100);
            EXPECT_GE(d.vertices[2 * i + 1], 0);
            EXPECT_LE(d.vertices[2 * i + 1], 50);
        }
        for (const auto& [colour, area] : areaByColour(d))
            areas[colour] += area;
    }
    EXPECT_NEAR((areas[{ 255, 0, 0 }]), 20 * 10, 1e-3);
    EXPECT_NEAR((areas[{ 0, 0, 255 }]), 50 + 100 * 0.5, 1e-3);
    EXPECT_NEAR((areas[{ 0, 255, 0 }]), 10 * 10, 1e-3);
    // The texture coordinates follow the cut.
    const RecordedDraw& quad = gl.draws[1];
    EXPECT_EQ(quad.texture, 7u);
    for (int i = 0; i < quad.count; ++i) {
        EXPECT_NEAR(quad.texCoords[2 * i], (quad.vertices[2 * i] - 90) / 20, 1e-6);
        EXPECT_NEAR(quad.texCoords[2 * i + 1], (quad.vertices[2 * i + 1] - 40) / 20, 1e-6);
    }

    // Without bounds nothing is cut.
    gl.clear();
    KRGLBeginBatch();
    KRGLFillRect(-10, 10, 30, 10);
    KRGLEndBatch();
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].vertices[0], -10.0f);
}

// Lanes with nothing to draw (a metre of 0/0 draws no bars): frame after frame, nothing
// compares or draws records that hold no memory (UndefinedBehaviorSanitizer watches).
TEST(DrawingLayer, AnEmptyLayerDrawnTwiceIsComparedSafely)
{
    RecordingGL gl;
    KRGLBeginBatch();
    KRGLFillRect(0, 0, 1, 1); // the batch's record holds memory from here on
    KRGLEndBatch();
    KRGLLayer layer;
    for (int frame = 0; frame < 3; ++frame) {
        gl.clear();
        KRGLBeginBatch();
        KRGLBeginLayer(layer, 100, 50);
        KRGLEndLayer(layer);
        KRGLEndBatch();
    }
    EXPECT_FALSE(layer.drawnFromPicture());
    EXPECT_TRUE(gl.draws.empty());
}

TEST(DrawingLayer, AFrameThatDrawsTheSameAsTheLastDrawsThePictureInstead)
{
    RecordingGL gl;
    KRGLLayer layer;
    KRGLColor lanes = KRGLColor::rgba(1, 0, 0);
    double playhead = 10;
    bool clearInside = false;
    const auto frame = [&] {
        gl.clear();
        KRGLClearWithColor(KRGLColor::grey(0.2f));
        KRGLBeginBatch();
        KRGLBeginLayer(layer, 100, 50);
        KRGLSetColor(lanes, 4);
        for (int i = 0; i < 50; ++i)
            KRGLFillRect(2 * i, 0, 1, 10);
        if (clearInside)
            KRGLClearWithColor(KRGLColor::grey(0.2f));
        KRGLEndLayer(layer);
        KRGLSetColor(KRGLColor::rgba(0, 1, 0), 4);
        KRGLFillRect(playhead, 0, 1, 50);
        KRGLEndBatch();
    };
    const auto pictureQuads = [&] {
        return std::count_if(gl.draws.begin(), gl.draws.end(),
            [](const RecordedDraw& d) { return d.mode == GL_TRIANGLE_STRIP && d.textured && d.count == 4; });
    };

    // Drawn as it is the first time; the second time the same makes the picture and draws it.
    frame();
    EXPECT_FALSE(layer.drawnFromPicture());
    ASSERT_EQ(gl.draws.size(), 1u);
    EXPECT_EQ(gl.draws[0].count, 6 * 51);
    playhead = 11;
    frame();
    EXPECT_TRUE(layer.drawnFromPicture());
    EXPECT_EQ(gl.count("FramebufferTexture2DOES"), 1);
    EXPECT_EQ(pictureQuads(), 1);
    EXPECT_EQ(layer.pictureBytes(), std::size_t(128 * 64 * 4)); // no texture of any size here
    // From then on the lanes cost one quad; what moves over them is drawn anew.
    playhead = 12;
    frame();
    EXPECT_TRUE(layer.drawnFromPicture());
    EXPECT_EQ(gl.count("TexImage2D"), 0);
    ASSERT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(pictureQuads(), 1);
    EXPECT_EQ(gl.draws[1].count, 6);
    EXPECT_EQ(gl.draws[1].vertices[0], 12.0f);
    EXPECT_FALSE(gl.draws[0].blended); // its pixels as they are
    EXPECT_TRUE(gl.draws[1].blended);

    // A change inside the layer is drawn at once.
    lanes = KRGLColor::rgba(1, 0, 1);
    frame();
    EXPECT_FALSE(layer.drawnFromPicture());
    EXPECT_EQ(pictureQuads(), 0);
    frame();
    EXPECT_TRUE(layer.drawnFromPicture());

    // A layer flushed part way is never kept.
    clearInside = true;
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_FALSE(layer.drawnFromPicture());
    }
    layer.release();
    EXPECT_EQ(gl.deletedTextures.size(), 1u);
}
