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

void drawVertices(GLenum mode, const float* vertices, int count)
{
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, 0, vertices);
    gl.DrawArrays(mode, 0, count);
}

} // namespace

void KRGLClearWithColor(const KRGLColor& color)
{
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
