#include "KRGLDrawing.h"

#include "GLException.h"
#include "KRGLAtlas.h"
#include "KRGLFunctions.h"
#include "Log.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

float g_colors[KRGLColorArrayCapacity * 4];

std::vector<float>& lineBatch()
{
    static std::vector<float> batch;
    return batch;
}

// Reads a colour the way its component count says; false when the count is not one we know.
bool readColor(const KRGLColor& color, bool allowNone, float out[4])
{
    switch (color.count) {
    case 0:
        if (!allowNone)
            break;
        out[0] = out[1] = out[2] = out[3] = 0;
        return true;
    case 2:
        out[0] = out[1] = out[2] = color.components[0];
        out[3] = color.components[1];
        return true;
    case 4:
        std::copy_n(color.components, 4, out);
        return true;
    default:
        break;
    }
    logLine("Unsupported number of components %d in color space", color.count);
    return false;
}

} // namespace

namespace {

// What a batch holds: one stream of triangles in the order they were drawn, each vertex with
// its position, texture coordinate and colour, cut into runs that share a texture. Lines
// become thin quads, so fills, lines, text and waveform tiles keep their order of drawing in
// one stream. Storage is kept across frames: once warm, a frame allocates nothing.
struct BatchVertex {
    float x, y;
    float s, t;
    uint8_t rgba[4];
};

struct Run {
    unsigned texture; // 0: drawn without texturing
    bool blend; // switches blending on (source alpha) before it is drawn, as text does
    uint32_t first;
    uint32_t count;
};

struct Batch {
    int depth = 0;
    std::vector<BatchVertex> vertices;
    std::vector<Run> runs;
    // A run drawn before the current one switched blending on: it stays on for the rest.
    bool blendOn = false;
    float lineWidth = 1;
    uint64_t frame = 0;
};

Batch& batch()
{
    static Batch b;
    return b;
}

// Leading entries of the colour array known to hold entry 0's colour, and that colour as
// bytes: most vertices take it without a conversion of their own.
long g_uniformColors = 0;
uint8_t g_colorBytes[4] = { 0, 0, 0, 0 };

void toBytes(const float* color, uint8_t out[4])
{
    for (int k = 0; k < 4; ++k)
        out[k] = uint8_t(std::clamp(color[k], 0.0f, 1.0f) * 255 + 0.5f);
}

// The colour the fixed pipeline gives vertex i of a primitive drawn from the colour array.
void colorOf(long vertex, uint8_t out[4])
{
    if (vertex < g_uniformColors) {
        std::copy_n(g_colorBytes, 4, out);
        return;
    }
    toBytes(g_colors + 4 * std::min<long>(vertex, KRGLColorArrayCapacity - 1), out);
}

// The run new vertices of the texture join: the current one when the texture and blending
// allow, else a new one.
Run& runFor(unsigned texture, bool blend)
{
    Batch& b = batch();
    if (!b.runs.empty()) {
        Run& r = b.runs.back();
        const bool textureFits = texture == 0 || r.texture == 0 || r.texture == texture;
        const bool blendFits = !blend || b.blendOn || r.count == 0;
        if (textureFits && blendFits) {
            if (texture)
                r.texture = texture;
            if (blend && !b.blendOn)
                r.blend = b.blendOn = true;
            return r;
        }
    }
    b.blendOn = b.blendOn || blend;
    b.runs.push_back(Run { texture, blend, uint32_t(b.vertices.size()), 0 });
    return b.runs.back();
}

void pushVertex(float x, float y, float s, float t, const uint8_t color[4])
{
    Batch& b = batch();
    b.vertices.push_back(BatchVertex { x, y, s, t, { color[0], color[1], color[2], color[3] } });
    ++b.runs.back().count;
}

constexpr float kOpaque = KRGLAtlas::kOpaqueCoordinate;

void pushTriangle(const float* v, int i, int j, int k)
{
    runFor(0, false);
    uint8_t c[4];
    for (int n : { i, j, k }) {
        colorOf(n, c);
        pushVertex(v[2 * n], v[2 * n + 1], kOpaque, kOpaque, c);
    }
}

// A line as the quad the fixed pipeline would rasterise for it: widened across its major axis
// by the line width. A line of no length draws nothing, as in OpenGL.
void pushLine(float x1, float y1, float x2, float y2, const uint8_t c1[4], const uint8_t c2[4])
{
    const float dx = x2 - x1;
    const float dy = y2 - y1;
    if (dx == 0 && dy == 0)
        return;
    const float h = batch().lineWidth / 2;
    const float ox = std::abs(dx) >= std::abs(dy) ? 0 : h;
    const float oy = std::abs(dx) >= std::abs(dy) ? h : 0;
    runFor(0, false);
    pushVertex(x1 - ox, y1 - oy, kOpaque, kOpaque, c1);
    pushVertex(x1 + ox, y1 + oy, kOpaque, kOpaque, c1);
    pushVertex(x2 - ox, y2 - oy, kOpaque, kOpaque, c2);
    pushVertex(x1 + ox, y1 + oy, kOpaque, kOpaque, c1);
    pushVertex(x2 - ox, y2 - oy, kOpaque, kOpaque, c2);
    pushVertex(x2 + ox, y2 + oy, kOpaque, kOpaque, c2);
}

void pushLineOf(const float* v, int i, int j)
{
    uint8_t ci[4], cj[4];
    colorOf(i, ci);
    colorOf(j, cj);
    pushLine(v[2 * i], v[2 * i + 1], v[2 * j], v[2 * j + 1], ci, cj);
}

// Gathers one primitive into the batch as the fixed pipeline would have drawn it.
void batchVertices(GLenum mode, const float* v, int count)
{
    switch (mode) {
    case GL_TRIANGLES:
        for (int i = 0; i + 2 < count; i += 3)
            pushTriangle(v, i, i + 1, i + 2);
        break;
    case GL_TRIANGLE_STRIP:
        for (int i = 0; i + 2 < count; ++i)
            pushTriangle(v, i, i + 1, i + 2);
        break;
    case GL_TRIANGLE_FAN:
        for (int i = 1; i + 1 < count; ++i)
            pushTriangle(v, 0, i, i + 1);
        break;
    case GL_LINES:
        for (int i = 0; i + 1 < count; i += 2)
            pushLineOf(v, i, i + 1);
        break;
    case GL_LINE_LOOP:
        for (int i = 0; i < count; ++i)
            pushLineOf(v, i, (i + 1) % count);
        break;
    default:
        break;
    }
}

void drawVertices(GLenum mode, const float* vertices, int count)
{
    if (batch().depth > 0) {
        batchVertices(mode, vertices, count);
        return;
    }
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, 0, vertices);
    gl.DrawArrays(mode, 0, count);
}

} // namespace

void KRGLClearWithColor(const KRGLColor& color)
{
    KRGLFlushBatch();
    float c[4];
    if (!readColor(color, true, c))
        return;
    KRGLFunctions& gl = krgl();
    gl.ClearColor(c[0], c[1], c[2], c[3]);
    gl.Clear(GL_COLOR_BUFFER_BIT);
}

void KRGLSetColor(const KRGLColor& color, long n)
{
    float c[4];
    if (!readColor(color, false, c))
        return;
    const long m = n > 0 && n <= KRGLColorArrayCapacity ? n : KRGLColorArrayCapacity;
    for (long i = 0; i < m; ++i)
        std::copy_n(c, 4, g_colors + 4 * i);
    g_uniformColors = m;
    toBytes(c, g_colorBytes);
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
}

void KRGLFillRect(double x, double y, double w, double h)
{
    const float v[] = { float(x), float(y), float(x + w), float(y), float(x), float(y + h), float(x + w),
        float(y + h) };
    drawVertices(GL_TRIANGLE_STRIP, v, 4);
}

void KRGLFillTriangle(double x1, double y1, double x2, double y2, double x3, double y3)
{
    const float v[] = { float(x1), float(y1), float(x2), float(y2), float(x3), float(y3) };
    drawVertices(GL_TRIANGLES, v, 3);
}

void KRGLDrawLine(double x1, double y1, double x2, double y2)
{
    const float v[] = { float(x1), float(y1), float(x2), float(y2) };
    drawVertices(GL_LINES, v, 2);
}

void KRGLStrokeRect(double x, double y, double w, double h)
{
    const float v[] = { float(x), float(y), float(x + w), float(y), float(x + w), float(y + h), float(x),
        float(y + h) };
    drawVertices(GL_LINE_LOOP, v, 4);
}

void KRGLFillRoundedRect(unsigned corners, double x, double y, double w, double h, double r)
{
    // The rounded ends are one vertical line per pixel column, each as tall as the arc allows there.
    for (double g = 0; g <= r; ++g) {
        const double s = std::sqrt(r * r - (r - g) * (r - g));
        const double top = (corners & KRGLCornerTopLeft) ? y + r - s : y;
        const double bottom = (corners & KRGLCornerBottomLeft) ? y + h - r + s : y + h;
        KRGLDrawLine(x + g, top, x + g, bottom);
    }
    KRGLFillRect(x + r, y, w - 2 * r, h);
    for (double g = 0; g <= r; ++g) {
        const double s = std::sqrt(r * r - g * g);
        const double top = (corners & KRGLCornerTopRight) ? y + r - s : y;
        const double bottom = (corners & KRGLCornerBottomRight) ? y + h - r + s : y + h;
        KRGLDrawLine(x + w - r + g, top, x + w - r + g, bottom);
    }
}

void KRGLFillCircle(double cx, double cy, double r)
{
    const double segments = r * 4 * std::numbers::pi;
    if (!(segments >= 1))
        return;
    // The fan must not have more vertices than the colour array has colours.
    const int d = int(std::min(segments, double(KRGLColorArrayCapacity - 2)));
    static std::vector<float> fan;
    fan.resize(2 * std::size_t(d + 2));
    fan[0] = float(cx);
    fan[1] = float(cy);
    for (int k = 0; k <= d; ++k) {
        const double a = 2 * std::numbers::pi * k / d;
        fan[2 * (k + 1)] = float(cx + r * std::cos(a));
        fan[2 * (k + 1) + 1] = float(cy + r * std::sin(a));
    }
    drawVertices(GL_TRIANGLE_FAN, fan.data(), d + 2);
}

void KRGLAddLine(double x1, double y1, double x2, double y2)
{
    std::vector<float>& batch = lineBatch();
    batch.insert(batch.end(), { float(x1), float(y1), float(x2), float(y2) });
}

void KRGLFlushLines()
{
    GLException::requireMainThread();
    std::vector<float>& batch = lineBatch();
    if (batch.empty())
        return;
    if (::batch().depth > 0) {
        // Every line in the colours of the first two entries, as drawn below.
        uint8_t c0[4], c1[4];
        colorOf(0, c0);
        colorOf(1, c1);
        for (std::size_t i = 0; i + 3 < batch.size(); i += 4)
            pushLine(batch[i], batch[i + 1], batch[i + 2], batch[i + 3], c0, c1);
        batch.clear();
        return;
    }
    const long vertices = long(batch.size() / 2);
    // Every line takes the colour of the first one; one draw covers at most as many vertices
    // as the colour array has colours, so a longer batch is drawn in several.
    const long colored = std::min<long>(vertices, KRGLColorArrayCapacity);
    for (long k = 1; 2 * k < colored; ++k) {
        std::copy_n(g_colors, 4, g_colors + 8 * k);
        std::copy_n(g_colors + 4, 4, g_colors + 8 * k + 4);
    }
    if (g_uniformColors >= 2)
        g_uniformColors = std::max(g_uniformColors, colored);
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
    gl.EnableClientState(GL_VERTEX_ARRAY);
    for (long first = 0; first < vertices; first += KRGLColorArrayCapacity) {
        const long count = std::min<long>(vertices - first, KRGLColorArrayCapacity);
        gl.VertexPointer(2, GL_FLOAT, 0, batch.data() + 2 * first);
        gl.DrawArrays(GL_LINES, 0, GLsizei(count));
    }
    batch.clear();
}

const float* KRGLColorArray() { return g_colors; }

std::size_t KRGLBatchedLineCount() { return lineBatch().size() / 4; }

void KRGLBeginBatch()
{
    GLException::requireMainThread();
    Batch& b = batch();
    if (b.depth++ == 0)
        KRGLAtlas::beginFrame(++b.frame);
}

void KRGLEndBatch()
{
    Batch& b = batch();
    if (b.depth == 0)
        return;
    if (--b.depth == 0)
        KRGLFlushBatch();
}

bool KRGLBatching() { return batch().depth > 0; }

void KRGLBatchAlphaQuad(unsigned texture, KRGLQuadColors colors, const float* xy, const float* st)
{
    runFor(texture, true);
    // Text's two triangles, (left, top), (left, bottom), (right, bottom), (left, top), (right,
    // bottom), (right, top), each vertex in its own colour entry; a tile all in entry 0.
    static constexpr int corners[6] = { 0, 1, 2, 0, 2, 3 };
    uint8_t c[4];
    colorOf(0, c);
    for (int k = 0; k < 6; ++k) {
        if (colors == KRGLQuadColors::Text && k > 0)
            colorOf(k, c);
        const int i = corners[k];
        const float x = i < 2 ? xy[0] : xy[2];
        const float y = i == 0 || i == 3 ? xy[1] : xy[3];
        const float s = i < 2 ? st[0] : st[2];
        const float t = i == 0 || i == 3 ? st[1] : st[3];
        pushVertex(x, y, s, t, c);
    }
}

void KRGLFlushBatch()
{
    Batch& b = batch();
    if (b.vertices.empty()) {
        b.runs.clear();
        b.blendOn = false;
        return;
    }
    KRGLFunctions& gl = krgl();
    constexpr GLsizei stride = sizeof(BatchVertex);
    const BatchVertex* v = b.vertices.data();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, stride, &v->x);
    gl.ColorPointer(4, GL_UNSIGNED_BYTE, stride, v->rgba);
    gl.TexCoordPointer(2, GL_FLOAT, stride, &v->s);
    bool textured = false;
    for (const Run& r : b.runs) {
        if (r.count == 0)
            continue;
        if (r.blend) {
            gl.Disable(GL_DEPTH_TEST);
            gl.Enable(GL_BLEND);
            gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        }
        if (r.texture && !textured) {
            gl.Enable(GL_TEXTURE_2D);
            gl.EnableClientState(GL_TEXTURE_COORD_ARRAY);
        } else if (!r.texture && textured) {
            gl.Disable(GL_TEXTURE_2D);
            gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
        }
        textured = r.texture != 0;
        if (textured)
            gl.BindTexture(GL_TEXTURE_2D, r.texture);
        gl.DrawArrays(GL_TRIANGLES, GLint(r.first), GLsizei(r.count));
    }
    if (textured) {
        gl.Disable(GL_TEXTURE_2D);
        gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    // Whatever draws next reads its colours from the colour array again.
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
    b.vertices.clear();
    b.runs.clear();
    b.blendOn = false;
}

void KRGLSetLineWidth(float width)
{
    // Batched lines are quads as wide as the width when they were drawn; only lines drawn
    // outside a batch read OpenGL's width.
    batch().lineWidth = width;
    krgl().LineWidth(width);
}

std::size_t KRGLBatchedVertexCount() { return batch().vertices.size(); }
