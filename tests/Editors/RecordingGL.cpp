/*
 * A fake GL function table for tests. Each entry point logs its name and arguments as text in
 * `calls`. DrawArrays also copies the vertex, colour and texture-coordinate data of the enabled
 * arrays into a RecordedDraw. The fakes track only the state those copies and GetIntegerv read:
 * bound texture and framebuffer, enabled capabilities and client arrays, and the array pointers.
 * The fakes are captureless lambdas and reach the one live instance through a global. The
 * constructor installs the table and keeps the previous one, and the destructor puts that one
 * back. In quiet mode nothing is logged, enable state is left unchanged, and draws are only
 * counted.
 */
#include "RecordingGL.h"

#include "KRGLAtlas.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Set by the constructor and cleared by the destructor; the captureless fakes have no other way to
// reach the instance.
RecordingGL* g_gl = nullptr;

// %g prints whole numbers without decimals, so the call Viewport(0, 0, 300, 200) logs as
// "Viewport(0, 0, 300, 200)", the exact strings the tests compare.
void log(const char* name, std::initializer_list<double> args)
{
    if (g_gl->quiet)
        return;
    std::string line = std::string(name) + "(";
    bool first = true;
    for (double a : args) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%g", first ? "" : ", ", a);
        line += text;
        first = false;
    }
    g_gl->calls.push_back(line + ")");
}

// The element of an array of `size` components of `bytes` each at vertex i, honouring the stride.
const uint8_t* element(const void* pointer, int stride, int size, int bytes, int i)
{
    // A stride of 0 means tightly packed: 2 floats of 4 bytes give 8 bytes per vertex, so vertex 3
    // starts at byte 24.
    return static_cast<const uint8_t*>(pointer) + std::ptrdiff_t(i) * (stride ? stride : size * bytes);
}

void drawArrays(GLenum mode, GLint first, GLsizei count)
{
    log("DrawArrays", { double(mode), double(first), double(count) });
    // In quiet mode a draw leaves no data, only the count in quietDraws.
    if (g_gl->quiet) {
        ++g_gl->quietDraws;
        return;
    }
    RecordedDraw d;
    d.mode = mode;
    d.count = count;
    d.texture = g_gl->boundTexture;
    // Reads `size` floats for each vertex from first to first + count - 1. This is done for every
    // array except unsigned-byte colours.
    const auto floats = [&](const void* pointer, int stride, int size, std::vector<float>& out) {
        for (int i = first; i < first + count; ++i) {
            const auto* f = reinterpret_cast<const float*>(element(pointer, stride, size, 4, i));
            out.insert(out.end(), f, f + size);
        }
    };
    // An array is copied only when it is both enabled and has a pointer, so stale pointers of
    // disabled arrays are ignored.
    if (g_gl->enabledArrays.count(GL_VERTEX_ARRAY) && g_gl->vertexPointer) {
        d.vertexSize = g_gl->vertexSize;
        floats(g_gl->vertexPointer, g_gl->vertexStride, d.vertexSize, d.vertices);
    }
    if (g_gl->enabledArrays.count(GL_COLOR_ARRAY) && g_gl->colorPointer) {
        // Byte colours are scaled to 0..1 so they compare with float colours: 153 becomes 0.6.
        if (g_gl->colorType == GL_UNSIGNED_BYTE) {
            for (int i = first; i < first + count; ++i) {
                const uint8_t* c = element(g_gl->colorPointer, g_gl->colorStride, 4, 1, i);
                for (int k = 0; k < 4; ++k)
                    d.colors.push_back(c[k] / 255.0f);
            }
        } else {
            floats(g_gl->colorPointer, g_gl->colorStride, 4, d.colors);
        }
    }
    if (g_gl->enabledArrays.count(GL_TEXTURE_COORD_ARRAY) && g_gl->texCoordPointer) {
        d.texCoordSize = g_gl->texCoordSize;
        floats(g_gl->texCoordPointer, g_gl->texCoordStride, d.texCoordSize, d.texCoords);
    }
    // These flags record the state at the moment of the draw, not at the end of the frame.
    d.normals = g_gl->enabledArrays.count(GL_NORMAL_ARRAY) > 0;
    d.blended = g_gl->enabledCaps.count(GL_BLEND) > 0;
    d.textured = g_gl->enabledCaps.count(GL_TEXTURE_2D) > 0;
    g_gl->draws.push_back(std::move(d));
}

} // namespace

RecordingGL::RecordingGL()
{
    // Only one instance may exist, because all fakes share the single global.
    if (g_gl)
        throw std::logic_error("one RecordingGL at a time");
    g_gl = this;
    table.BindFramebufferOES = [](GLenum t, GLuint f) {
        log("BindFramebufferOES", { double(t), double(f) });
        g_gl->boundFramebuffer = GLint(f);
    };
    table.BindTexture = [](GLenum t, GLuint n) {
        log("BindTexture", { double(t), double(n) });
        g_gl->boundTexture = n;
    };
    table.BlendFunc = [](GLenum s, GLenum d) { log("BlendFunc", { double(s), double(d) }); };
    table.CheckFramebufferStatusOES = [](GLenum t) {
        log("CheckFramebufferStatusOES", { double(t) });
        return g_gl->framebufferStatus;
    };
    table.Clear = [](GLbitfield m) { log("Clear", { double(m) }); };
    table.ClearColor = [](GLfloat r, GLfloat g, GLfloat b, GLfloat a) { log("ClearColor", { r, g, b, a }); };
    // The size argument is not kept; drawArrays always reads four colour components.
    table.ColorPointer = [](GLint size, GLenum type, GLsizei stride, const void* p) {
        log("ColorPointer", { double(size), double(type), double(stride) });
        g_gl->colorPointer = p;
        g_gl->colorType = type;
        g_gl->colorStride = stride;
    };
    table.DeleteFramebuffersOES = [](GLsizei n, const GLuint*) { log("DeleteFramebuffersOES", { double(n) }); };
    table.DeleteTextures = [](GLsizei n, const GLuint* names) {
        log("DeleteTextures", { double(n) });
        g_gl->deletedTextures.insert(g_gl->deletedTextures.end(), names, names + n);
    };
    table.Disable = [](GLenum c) {
        log("Disable", { double(c) });
        // Enable state changed in quiet mode is not tracked, so a later recorded draw sees the
        // state from before quiet mode.
        if (!g_gl->quiet)
            g_gl->enabledCaps.erase(c);
    };
    table.DisableClientState = [](GLenum a) {
        log("DisableClientState", { double(a) });
        if (!g_gl->quiet)
            g_gl->enabledArrays.erase(a);
    };
    table.DrawArrays = drawArrays;
    table.Enable = [](GLenum c) {
        log("Enable", { double(c) });
        if (!g_gl->quiet)
            g_gl->enabledCaps.insert(c);
    };
    table.EnableClientState = [](GLenum a) {
        log("EnableClientState", { double(a) });
        if (!g_gl->quiet)
            g_gl->enabledArrays.insert(a);
    };
    table.Flush = [] { log("Flush", {}); };
    table.LineWidth = [](GLfloat w) { log("LineWidth", { double(w) }); };
    table.FramebufferTexture2DOES = [](GLenum t, GLenum a, GLenum tt, GLuint n, GLint l) {
        log("FramebufferTexture2DOES", { double(t), double(a), double(tt), double(n), double(l) });
    };
    // Framebuffers and textures draw names from the same counter, one past the last, so no name is
    // handed out twice.
    table.GenFramebuffersOES = [](GLsizei n, GLuint* names) {
        log("GenFramebuffersOES", { double(n) });
        for (GLsizei i = 0; i < n; ++i)
            names[i] = g_gl->nextName++;
    };
    table.GenTextures = [](GLsizei n, GLuint* names) {
        log("GenTextures", { double(n) });
        for (GLsizei i = 0; i < n; ++i)
            names[i] = g_gl->nextName++;
    };
    // Only the two tracked bindings are answered; any other query gets 0.
    table.GetIntegerv = [](GLenum p, GLint* data) {
        log("GetIntegerv", { double(p) });
        *data = p == GL_TEXTURE_BINDING_2D    ? GLint(g_gl->boundTexture)
            : p == GL_FRAMEBUFFER_BINDING_OES ? g_gl->boundFramebuffer
                                              : 0;
    };
    table.LoadIdentity = [] { log("LoadIdentity", {}); };
    table.MatrixMode = [](GLenum m) { log("MatrixMode", { double(m) }); };
    table.NormalPointer = [](GLenum t, GLsizei s, const void*) { log("NormalPointer", { double(t), double(s) }); };
    table.Orthof = [](GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f) {
        log("Orthof", { l, r, b, t, n, f });
    };
    table.ReadPixels = [](GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void*) {
        log("ReadPixels", { double(x), double(y), double(w), double(h), double(format), double(type) });
    };
    table.Scissor = [](GLint x, GLint y, GLsizei w, GLsizei h) {
        log("Scissor", { double(x), double(y), double(w), double(h) });
    };
    table.PixelStorei = [](GLenum p, GLint v) { log("PixelStorei", { double(p), double(v) }); };
    table.TexCoordPointer = [](GLint size, GLenum type, GLsizei stride, const void* p) {
        log("TexCoordPointer", { double(size), double(type), double(stride) });
        g_gl->texCoordPointer = p;
        g_gl->texCoordSize = size;
        g_gl->texCoordStride = stride;
    };
    table.TexImage2D
        = [](GLenum, GLint level, GLint, GLsizei w, GLsizei h, GLint, GLenum format, GLenum type, const void* pixels) {
              log("TexImage2D", { double(level), double(w), double(h), double(format) });
              // Each upload is recorded with its size and format, and with whether pixel data was
              // given or only storage reserved.
              g_gl->textures.push_back({ g_gl->boundTexture, format, type, w, h, pixels != nullptr });
          };
    table.TexSubImage2D
        = [](GLenum, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum, const void*) {
              log("TexSubImage2D", { double(level), double(x), double(y), double(w), double(h), double(format) });
              ++g_gl->subImageUploads;
          };
    table.TexParameteri = [](GLenum t, GLenum p, GLint v) {
        log("TexParameteri", { double(t), double(p), double(v) });
    };
    table.CopyTexSubImage2D = [](GLenum t, GLint l, GLint xo, GLint yo, GLint x, GLint y, GLsizei w, GLsizei h) {
        log("CopyTexSubImage2D",
            { double(t), double(l), double(xo), double(yo), double(x), double(y), double(w), double(h) });
    };
    table.VertexPointer = [](GLint size, GLenum type, GLsizei stride, const void* p) {
        log("VertexPointer", { double(size), double(type), double(stride) });
        g_gl->vertexPointer = p;
        g_gl->vertexSize = size;
        g_gl->vertexStride = stride;
    };
    table.Viewport = [](GLint x, GLint y, GLsizei w, GLsizei h) {
        log("Viewport", { double(x), double(y), double(w), double(h) });
    };
    // Throws unless table.complete() accepts the table.
    if (!table.complete())
        throw std::logic_error("RecordingGL does not fake every entry point");
    // install hands back the table it replaces, which the destructor restores.
    previous = KRGLFunctions::install(&table);
    KRGLAtlas::discardAll(&table);
}

RecordingGL::~RecordingGL()
{
    // Runs before the previous table is reinstalled, so any GL calls made here still reach these
    // fakes while the global is set.
    KRGLAtlas::discardAll(&table);
    KRGLFunctions::install(previous);
    g_gl = nullptr;
}

// Counts calls whose text starts with the prefix. Note that "Disable" also matches
// "DisableClientState(...)".
int RecordingGL::count(const std::string& prefix) const
{
    int n = 0;
    for (const std::string& c : calls)
        n += c.rfind(prefix, 0) == 0;
    return n;
}

// Only the call log and draws are cleared; texture records, counters and tracked state remain.
void RecordingGL::clear()
{
    calls.clear();
    draws.clear();
}
