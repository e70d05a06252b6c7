#include "KRGLDrawing.h"

#include "GLException.h"
#include "KRGLAtlas.h"
#include "KRGLFunctions.h"
#include "Log.h"
#include "Texture2D.h"

#include <QOpenGLContext>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <tuple>
#include <vector>

namespace {

float g_colors[KRGLColorArrayCapacity * 4];
// KRGLSetColor inside a batch leaves OpenGL alone: the colours go into the stream. Whatever
// draws from the colour array next points OpenGL at it first.
bool g_colorArrayStale = false;
// The colour of the last KRGLClearWithColor: what a layer's picture is drawn over.
float g_clearColor[4] = { 0, 0, 0, 0 };
// The frame's bounds (KRGLSetFrameBounds); batched triangles are cut to them.
bool g_bounded = false;
float g_right = 0;
float g_bottom = 0;
// The frame's texture (KRGLSetFrameTexture); 0 when unknown.
unsigned g_frameTexture = 0;
// KRGLFlushBatch calls: a layer whose drawing was flushed part way cannot be kept.
std::uint64_t g_flushes = 0;

void pointAtColorArray()
{
    if (!g_colorArrayStale)
        return;
    g_colorArrayStale = false;
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
}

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

void pushVertex(const BatchVertex& v)
{
    Batch& b = batch();
    b.vertices.push_back(v);
    ++b.runs.back().count;
}

BatchVertex vertex(float x, float y, float s, float t, const uint8_t color[4])
{
    return BatchVertex { x, y, s, t, { color[0], color[1], color[2], color[3] } };
}

// Signed distance of a vertex inside edge k of the frame (0 left, 1 right, 2 top, 3 bottom).
float inside(const BatchVertex& v, int k)
{
    switch (k) {
    case 0:
        return v.x;
    case 1:
        return g_right - v.x;
    case 2:
        return v.y;
    default:
        return g_bottom - v.y;
    }
}

// Where the edge p-q crosses frame edge k. Computed from the same end whichever way round the
// edge is walked, so the two triangles of a quad meet without a crack.
BatchVertex crossing(BatchVertex p, BatchVertex q, int k)
{
    if (std::tie(q.x, q.y) < std::tie(p.x, p.y))
        std::swap(p, q);
    const float dp = inside(p, k);
    const float dq = inside(q, k);
    const float f = dp / (dp - dq);
    BatchVertex v;
    v.x = p.x + f * (q.x - p.x);
    v.y = p.y + f * (q.y - p.y);
    v.s = p.s + f * (q.s - p.s);
    v.t = p.t + f * (q.t - p.t);
    for (int c = 0; c < 4; ++c)
        v.rgba[c] = uint8_t(std::lround(float(p.rgba[c]) + f * (float(q.rgba[c]) - float(p.rgba[c]))));
    // Exactly on the edge.
    if (k == 0)
        v.x = 0;
    else if (k == 1)
        v.x = g_right;
    else if (k == 2)
        v.y = 0;
    else
        v.y = g_bottom;
    return v;
}

// A triangle of the current run. Inside a frame with bounds, only its part inside them: the
// renderer then never has to clip, and one vertex outside would send the whole draw through
// its slow clipping path.
void pushTriangle(const BatchVertex& a, const BatchVertex& b, const BatchVertex& c)
{
    const auto within = [](const BatchVertex& v) { return v.x >= 0 && v.x <= g_right && v.y >= 0 && v.y <= g_bottom; };
    if (!g_bounded || (within(a) && within(b) && within(c))) {
        pushVertex(a);
        pushVertex(b);
        pushVertex(c);
        return;
    }
    // Not a triangle at all (a coordinate that is not a number), or wholly outside.
    for (const BatchVertex* v : { &a, &b, &c })
        if (std::isnan(v->x) || std::isnan(v->y))
            return;
    const float left = std::min({ a.x, b.x, c.x });
    const float right = std::max({ a.x, b.x, c.x });
    const float top = std::min({ a.y, b.y, c.y });
    const float bottom = std::max({ a.y, b.y, c.y });
    if (!(right > 0 && left < g_right && bottom > 0 && top < g_bottom))
        return;
    BatchVertex polygon[2][9] = { { a, b, c } };
    int n = 3;
    int from = 0;
    for (int k = 0; k < 4 && n > 0; ++k) {
        const BatchVertex* in = polygon[from];
        BatchVertex* out = polygon[1 - from];
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const BatchVertex& p = in[i];
            const BatchVertex& q = in[(i + 1) % n];
            const bool pIn = inside(p, k) >= 0;
            const bool qIn = inside(q, k) >= 0;
            if (pIn)
                out[m++] = p;
            if (pIn != qIn)
                out[m++] = crossing(p, q, k);
        }
        n = m;
        from = 1 - from;
    }
    for (int i = 1; i + 1 < n; ++i) {
        pushVertex(polygon[from][0]);
        pushVertex(polygon[from][i]);
        pushVertex(polygon[from][i + 1]);
    }
}

constexpr float kOpaque = KRGLAtlas::kOpaqueCoordinate;

void pushTriangle(const float* v, int i, int j, int k)
{
    runFor(0, false);
    uint8_t ci[4], cj[4], ck[4];
    colorOf(i, ci);
    colorOf(j, cj);
    colorOf(k, ck);
    pushTriangle(vertex(v[2 * i], v[2 * i + 1], kOpaque, kOpaque, ci),
        vertex(v[2 * j], v[2 * j + 1], kOpaque, kOpaque, cj), vertex(v[2 * k], v[2 * k + 1], kOpaque, kOpaque, ck));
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
    const BatchVertex a = vertex(x1 - ox, y1 - oy, kOpaque, kOpaque, c1);
    const BatchVertex b = vertex(x1 + ox, y1 + oy, kOpaque, kOpaque, c1);
    const BatchVertex c = vertex(x2 - ox, y2 - oy, kOpaque, kOpaque, c2);
    const BatchVertex d = vertex(x2 + ox, y2 + oy, kOpaque, kOpaque, c2);
    pushTriangle(a, b, c);
    pushTriangle(b, c, d);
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
    pointAtColorArray();
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, 0, vertices);
    gl.DrawArrays(mode, 0, count);
}

} // namespace

void KRGLSetClearColor(const KRGLColor& color)
{
    float c[4];
    if (!readColor(color, true, c))
        return;
    std::copy_n(c, 4, g_clearColor);
    krgl().ClearColor(c[0], c[1], c[2], c[3]);
}

void KRGLClearWithColor(const KRGLColor& color)
{
    KRGLFlushBatch();
    float c[4];
    if (!readColor(color, true, c))
        return;
    KRGLSetClearColor(color);
    krgl().Clear(GL_COLOR_BUFFER_BIT);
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
    if (batch().depth > 0) {
        g_colorArrayStale = true;
        return;
    }
    g_colorArrayStale = false;
    KRGLFunctions& gl = krgl();
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
}

void KRGLFillRect(double x, double y, double w, double h)
{
    const float v[]
        = { float(x), float(y), float(x + w), float(y), float(x), float(y + h), float(x + w), float(y + h) };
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
    const float v[]
        = { float(x), float(y), float(x + w), float(y), float(x + w), float(y + h), float(x), float(y + h) };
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
    g_colorArrayStale = false;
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
    BatchVertex v[6];
    for (int k = 0; k < 6; ++k) {
        if (colors == KRGLQuadColors::Text && k > 0)
            colorOf(k, c);
        const int i = corners[k];
        const float x = i < 2 ? xy[0] : xy[2];
        const float y = i == 0 || i == 3 ? xy[1] : xy[3];
        const float s = i < 2 ? st[0] : st[2];
        const float t = i == 0 || i == 3 ? st[1] : st[3];
        v[k] = vertex(x, y, s, t, c);
    }
    pushTriangle(v[0], v[1], v[2]);
    pushTriangle(v[3], v[4], v[5]);
}

namespace {

// Draws runs of a stream, as KRGLFlushBatch does, leaving the colour array pointing at the
// colour entries.
void drawRuns(const std::vector<BatchVertex>& vertices, const std::vector<Run>& runs)
{
    KRGLFunctions& gl = krgl();
    constexpr GLsizei stride = sizeof(BatchVertex);
    const BatchVertex* v = vertices.data();
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, stride, &v->x);
    gl.ColorPointer(4, GL_UNSIGNED_BYTE, stride, v->rgba);
    gl.TexCoordPointer(2, GL_FLOAT, stride, &v->s);
    bool textured = false;
    for (const Run& r : runs) {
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
    g_colorArrayStale = false;
}

} // namespace

void KRGLFlushBatch()
{
    ++g_flushes;
    Batch& b = batch();
    if (!b.vertices.empty())
        drawRuns(b.vertices, b.runs);
    pointAtColorArray();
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

void KRGLSetFrameTexture(unsigned texture) { g_frameTexture = texture; }

void KRGLSetFrameBounds(double width, double height)
{
    g_bounded = width > 0 && height > 0;
    g_right = g_bounded ? float(width) : 0;
    g_bottom = g_bounded ? float(height) : 0;
}

// Layers ---------------------------------------------------------------------------------

struct KRGLLayer::Impl {
    // What the layer drew when it was last recorded, and what it was drawn over.
    std::vector<BatchVertex> vertices;
    std::vector<Run> runs;
    bool recorded = false;
    int width = 0;
    int height = 0;
    float clear[4] = { 0, 0, 0, 0 };
    std::uint64_t atlasUploads = 0;
    // The picture of the recorded drawing.
    KRGLRenderTarget picture;
    bool hasPicture = false;
    // This frame's.
    bool open = false;
    std::uint64_t flushes = 0;
    bool drawnFromPicture = false;
    bool pictureAlone = false;
    bool pictureMoved = false;
};

KRGLLayer::KRGLLayer()
    : d(std::make_unique<Impl>())
{
}

KRGLLayer::~KRGLLayer() = default;

void KRGLLayer::release()
{
    d->picture.release();
    d->hasPicture = false;
}

bool KRGLLayer::drawnFromPicture() const { return d->drawnFromPicture; }

bool KRGLLayer::pictureAlone() const { return d->pictureAlone; }

bool KRGLLayer::pictureMoved() const { return d->pictureMoved; }

std::size_t KRGLLayer::pictureBytes() const
{
    return std::size_t(d->picture.textureWidth) * std::size_t(d->picture.textureHeight) * 4;
}

namespace {

bool sameRuns(const std::vector<Run>& a, const std::vector<Run>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].texture != b[i].texture || a[i].blend != b[i].blend || a[i].first != b[i].first
            || a[i].count != b[i].count)
            return false;
    return true;
}

// Draws the recorded stream into the layer's picture, over its clear colour.
bool makePicture(KRGLLayer::Impl& layer)
{
    if (!layer.picture.reserve(layer.width, layer.height))
        return false;
    KRGLFunctions& gl = krgl();
    GLint previous = 0;
    gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
    // The viewport and projection are the frame's: the picture's pixels are the frame's.
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, layer.picture.framebuffer);
    gl.ClearColor(layer.clear[0], layer.clear[1], layer.clear[2], layer.clear[3]);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    drawRuns(layer.vertices, layer.runs);
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(previous));
    return true;
}

// The picture over the whole frame, its pixels as they are (alpha too), then blending on
// again; moved `dx` pixels sideways (a copy only), what it leaves uncovered as it was.
void drawPicture(const KRGLLayer::Impl& layer, int dx = 0)
{
    KRGLFunctions& gl = krgl();
    if (g_frameTexture) {
        // A copy: the software renderer copies memory where it would run a shader for a quad.
        GLint previous = 0;
        gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, layer.picture.framebuffer);
        gl.BindTexture(GL_TEXTURE_2D, g_frameTexture);
        gl.CopyTexSubImage2D(
            GL_TEXTURE_2D, 0, std::max(0, -dx), 0, std::max(0, dx), 0, layer.width - std::abs(dx), layer.height);
        gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(previous));
        gl.Enable(GL_BLEND);
        gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        return;
    }
    const float w = float(layer.width);
    const float h = float(layer.height);
    const float s = w / float(layer.picture.textureWidth);
    const float t = h / float(layer.picture.textureHeight);
    // The texture's rows run bottom up, as the frame's do.
    const float vertices[] = { 0, 0, w, 0, 0, h, w, h };
    const float coordinates[] = { 0, t, s, t, 0, 0, s, 0 };
    gl.Disable(GL_BLEND);
    gl.Enable(GL_TEXTURE_2D);
    gl.BindTexture(GL_TEXTURE_2D, layer.picture.texture);
    gl.DisableClientState(GL_COLOR_ARRAY);
    gl.EnableClientState(GL_VERTEX_ARRAY);
    gl.EnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, 0, vertices);
    gl.TexCoordPointer(2, GL_FLOAT, 0, coordinates);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl.DisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.Disable(GL_TEXTURE_2D);
    gl.EnableClientState(GL_COLOR_ARRAY);
    gl.ColorPointer(4, GL_FLOAT, 0, g_colors);
    g_colorArrayStale = false;
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

} // namespace

void KRGLBeginLayer(KRGLLayer& layer, int width, int height)
{
    KRGLLayer::Impl& l = *layer.d;
    const Batch& b = batch();
    // Only what starts a frame's batch can be drawn from a picture that covers the frame.
    l.open = b.depth > 0 && b.vertices.empty() && width > 0 && height > 0;
    l.flushes = g_flushes;
    l.drawnFromPicture = false;
    l.pictureAlone = false;
    l.pictureMoved = false;
    if (!l.open) {
        // Drawn without it: the picture may no longer be of what was drawn last.
        l.hasPicture = false;
        return;
    }
    if (width != l.width || height != l.height) {
        l.recorded = false;
        l.hasPicture = false;
    }
    l.width = width;
    l.height = height;
}

void KRGLEndLayer(KRGLLayer& layer)
{
    KRGLLayer::Impl& l = *layer.d;
    if (!l.open)
        return;
    l.open = false;
    Batch& b = batch();
    // Drawn in part already (a texture or a clear flushed the batch): not kept. Nothing
    // drawn (lanes of a metre of 0/0 draw no bars) has no picture worth keeping either.
    if (g_flushes != l.flushes || b.depth == 0 || b.vertices.empty()) {
        l.recorded = l.hasPicture = false;
        return;
    }
    const std::uint64_t uploads = KRGLAtlas::uploadCount();
    const bool same = l.recorded && l.atlasUploads == uploads && std::equal(l.clear, l.clear + 4, g_clearColor)
        && sameRuns(l.runs, b.runs) && l.vertices.size() == b.vertices.size()
        && std::memcmp(l.vertices.data(), b.vertices.data(), b.vertices.size() * sizeof(BatchVertex)) == 0;
    if (!same) {
        // Drawn as it is this time; kept to compare with the next frame's.
        l.vertices.assign(b.vertices.begin(), b.vertices.end());
        l.runs.assign(b.runs.begin(), b.runs.end());
        std::copy_n(g_clearColor, 4, l.clear);
        l.atlasUploads = uploads;
        l.recorded = true;
        l.hasPicture = false;
        return;
    }
    if (!l.hasPicture && !(l.hasPicture = makePicture(l)))
        return;
    b.vertices.clear();
    b.runs.clear();
    b.blendOn = false;
    drawPicture(l);
    l.drawnFromPicture = true;
}

namespace {

// The layer's picture as the whole frame, `moved` by `dx` pixels sideways, when it is of
// this frame's size and clear colour and nothing was drawn before it.
bool drawLayerPicture(KRGLLayer::Impl& l, int width, int height, bool moved, int dx)
{
    Batch& b = batch();
    l.drawnFromPicture = l.pictureAlone = l.pictureMoved = false;
    l.open = false;
    if (!l.hasPicture || b.depth == 0 || !b.vertices.empty() || width != l.width || height != l.height
        || !std::equal(l.clear, l.clear + 4, g_clearColor))
        return false;
    if (moved && (!g_frameTexture || std::abs(dx) >= width))
        return false;
    b.blendOn = false;
    drawPicture(l, dx);
    if (!moved) {
        l.drawnFromPicture = l.pictureAlone = true;
    } else {
        l.recorded = false; // what was recorded is no longer what the picture shows
        l.pictureMoved = true;
    }
    return true;
}

} // namespace

bool KRGLDrawLayerPicture(KRGLLayer& layer, int width, int height)
{
    return drawLayerPicture(*layer.d, width, height, false, 0);
}

bool KRGLDrawLayerPictureMoved(KRGLLayer& layer, int width, int height, int dx)
{
    return drawLayerPicture(*layer.d, width, height, true, dx);
}

bool KRGLKeepLayerPicture(KRGLLayer& layer, int width, int height)
{
    KRGLLayer::Impl& l = *layer.d;
    if (width <= 0 || height <= 0 || !batch().vertices.empty())
        return false;
    if (width != l.width || height != l.height)
        l.recorded = false;
    l.width = width;
    l.height = height;
    std::copy_n(g_clearColor, 4, l.clear);
    if (!(l.hasPicture = l.picture.reserve(width, height)))
        return false;
    // From the frame's framebuffer, bound.
    KRGLFunctions& gl = krgl();
    gl.BindTexture(GL_TEXTURE_2D, l.picture.texture);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    return true;
}

double KRGLBatchRightSince(std::size_t first)
{
    const std::vector<BatchVertex>& v = batch().vertices;
    float right = -1;
    for (std::size_t i = first; i < v.size(); ++i)
        right = std::max(right, v[i].x);
    return v.size() > first ? double(right) : -1;
}

std::uint64_t KRGLBatchFlushCount() { return g_flushes; }

unsigned KRGLMakeNearestTexture(KRGLFunctions& gl)
{
    unsigned texture = 0;
    gl.GenTextures(1, &texture);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

bool KRGLRenderTarget::reserve(int width, int height)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    const bool anySize = context
        && (context->hasExtension("GL_OES_texture_npot") || context->hasExtension("GL_ARB_texture_non_power_of_two"));
    const int w = anySize ? width : int(Texture2D::powerOfTwo(width));
    const int h = anySize ? height : int(Texture2D::powerOfTwo(height));
    if (texture && w == textureWidth && h == textureHeight)
        return true;
    // In the order the raster's 32-bit pixels are in, where the context has it: the frame is
    // read back without converting each pixel.
    const GLenum format = context && context->hasExtension("GL_EXT_texture_format_BGRA8888") ? GL_BGRA_EXT : GL_RGBA;
    KRGLFunctions& gl = krgl();
    if (!texture) {
        texture = KRGLMakeNearestTexture(gl);
        gl.GenFramebuffersOES(1, &framebuffer);
    }
    GLint previous = 0;
    gl.GetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GLint(format), w, h, 0, format, GL_UNSIGNED_BYTE, nullptr);
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, framebuffer);
    gl.FramebufferTexture2DOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D, texture, 0);
    const GLenum status = gl.CheckFramebufferStatusOES(GL_FRAMEBUFFER_OES);
    gl.BindFramebufferOES(GL_FRAMEBUFFER_OES, GLuint(previous));
    if (status != GL_FRAMEBUFFER_COMPLETE_OES) {
        logLine("failed to make complete framebuffer object %x", status);
        textureWidth = textureHeight = 0;
        return false;
    }
    textureWidth = w;
    textureHeight = h;
    bgra = format == GL_BGRA_EXT;
    return true;
}

void KRGLRenderTarget::release()
{
    KRGLFunctions& gl = krgl();
    if (framebuffer)
        gl.DeleteFramebuffersOES(1, &framebuffer);
    if (texture)
        gl.DeleteTextures(1, &texture);
    *this = KRGLRenderTarget {};
}
