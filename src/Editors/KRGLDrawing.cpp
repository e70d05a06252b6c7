#include "KRGLDrawing.h"

#include "GLException.h"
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

// What a batch holds: triangles and lines, each vertex with its colour, drawn as one draw of the
// triangles and then one of the lines. That keeps the order of drawing as long as no triangle
// covers a line gathered before it; a triangle that would draws what is held first.
struct Batch {
    int depth = 0;
    std::vector<float> triangles; // x, y
    std::vector<uint8_t> triangleColors; // r, g, b, a
    std::vector<float> lines;
    std::vector<uint8_t> lineColors;
    // Bounds of the lines held, grown by the line width.
    float left = 0, top = 0, right = -1, bottom = -1;
    float lineWidth = 1;
};

Batch& batch()
{
    static Batch b;
    return b;
}

const float* colorOf(long vertex) { return g_colors + 4 * std::min<long>(vertex, KRGLColorArrayCapacity - 1); }

void appendColor(std::vector<uint8_t>& colors, const float* color)
{
    const auto byte = [](float c) { return uint8_t(std::lround(std::clamp(c, 0.0f, 1.0f) * 255)); };
    colors.insert(colors.end(), { byte(color[0]), byte(color[1]), byte(color[2]), byte(color[3]) });
}

void appendLine(float x1, float y1, float x2, float y2, const float* c1, const float* c2)
{
    Batch& b = batch();
    b.lines.insert(b.lines.end(), { x1, y1, x2, y2 });
    appendColor(b.lineColors, c1);
    appendColor(b.lineColors, c2);
    const float m = b.lineWidth;
    if (b.right < b.left) {
        b.left = std::min(x1, x2) - m;
        b.right = std::max(x1, x2) + m;
        b.top = std::min(y1, y2) - m;
        b.bottom = std::max(y1, y2) + m;
    } else {
        b.left = std::min({ b.left, x1 - m, x2 - m });
        b.right = std::max({ b.right, x1 + m, x2 + m });
        b.top = std::min({ b.top, y1 - m, y2 - m });
        b.bottom = std::max({ b.bottom, y1 + m, y2 + m });
    }
}

// Triangles over vertices v[first..first + count): drawn what is held first when they would
// cover a line held.
void makeRoomForTriangles(const float* v, int count)
{
    Batch& b = batch();
    if (b.right < b.left || count <= 0)
        return;
    float l = v[0], r = v[0], t = v[1], btm = v[1];
    for (int i = 1; i < count; ++i) {
        l = std::min(l, v[2 * i]);
        r = std::max(r, v[2 * i]);
        t = std::min(t, v[2 * i + 1]);
        btm = std::max(btm, v[2 * i + 1]);
    }
    if (l < b.right && r > b.left && t < b.bottom && btm > b.top)
        KRGLFlushBatch();
}

// Gathers one primitive into the batch as the fixed pipeline would have drawn it.
void batchVertices(GLenum mode, const float* v, int count)
{
    Batch& b = batch();
    const auto vertex = [&](int i) {
        b.triangles.insert(b.triangles.end(), { v[2 * i], v[2 * i + 1] });
        appendColor(b.triangleColors, colorOf(i));
    };
    if (mode == GL_TRIANGLES || mode == GL_TRIANGLE_STRIP || mode == GL_TRIANGLE_FAN)
        makeRoomForTriangles(v, count);
    switch (mode) {
    case GL_TRIANGLES:
        for (int i = 0; i + 2 < count; i += 3) {
            vertex(i);
            vertex(i + 1);
            vertex(i + 2);
        }
        break;
    case GL_TRIANGLE_STRIP:
        for (int i = 0; i + 2 < count; ++i) {
            vertex(i);
            vertex(i + 1);
            vertex(i + 2);
        }
        break;
    case GL_TRIANGLE_FAN:
        for (int i = 1; i + 1 < count; ++i) {
            vertex(0);
            vertex(i);
            vertex(i + 1);
        }
        break;
    case GL_LINES:
        for (int i = 0; i + 1 < count; i += 2)
            appendLine(v[2 * i], v[2 * i + 1], v[2 * i + 2], v[2 * i + 3], colorOf(i), colorOf(i + 1));
        break;
    case GL_LINE_LOOP:
        for (int i = 0; i < count; ++i) {
            const int j = (i + 1) % count;
            appendLine(v[2 * i], v[2 * i + 1], v[2 * j], v[2 * j + 1], colorOf(i), colorOf(j));
        }
        break;
    default:
        break;
    }
}

} // namespace

namespace {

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
        for (std::size_t i = 0; i + 3 < batch.size(); i += 4)
            appendLine(batch[i], batch[i + 1], batch[i + 2], batch[i + 3], g_colors, g_colors + 4);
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
    ++batch().depth;
}

void KRGLEndBatch()
{
    Batch& b = batch();
    if (b.depth == 0)
        return;
    if (--b.depth == 0)
        KRGLFlushBatch();
}

void KRGLFlushBatch()
{
    Batch& b = batch();
    if (b.triangles.empty() && b.lines.empty())
        return;
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_COLOR_ARRAY);
    if (!b.triangles.empty()) {
        gl.VertexPointer(2, GL_FLOAT, 0, b.triangles.data());
        gl.ColorPointer(4, GL_UNSIGNED_BYTE, 0, b.triangleColors.data());
        gl.DrawArrays(GL_TRIANGLES, 0, GLsizei(b.triangles.size() / 2));
    }
    if (!b.lines.empty()) {
        gl.VertexPointer(2, GL_FLOAT, 0, b.lines.data());
        gl.ColorPointer(4, GL_UNSIGNED_BYTE, 0, b.lineColors.data());
        gl.DrawArrays(GL_LINES, 0, GLsizei(b.lines.size() / 2));
    }
    // Whatever draws next reads its colours from the colour array again.
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
    b.triangles.clear();
    b.triangleColors.clear();
    b.lines.clear();
    b.lineColors.clear();
    b.right = b.left - 1;
}

void KRGLSetLineWidth(float width)
{
    // Lines of one draw share one width.
    KRGLFlushBatch();
    batch().lineWidth = width;
    krgl().LineWidth(width);
}

std::size_t KRGLBatchedVertexCount() { return (batch().triangles.size() + batch().lines.size()) / 2; }
