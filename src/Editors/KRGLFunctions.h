#pragma once

#include <GLES/gl.h>
#include <GLES/glext.h>

class QOpenGLContext;

// Every OpenGL ES 1.1 entry point the editors call. The list is written once so that the
// table, its loader and the tests' recording fake cannot drift apart.
#define KRGL_FUNCTIONS(X)                                                                                              \
    X(void, BindFramebufferOES, (GLenum target, GLuint framebuffer))                                                   \
    X(void, BindTexture, (GLenum target, GLuint texture))                                                              \
    X(void, BlendFunc, (GLenum sfactor, GLenum dfactor))                                                               \
    X(GLenum, CheckFramebufferStatusOES, (GLenum target))                                                              \
    X(void, Clear, (GLbitfield mask))                                                                                  \
    X(void, ClearColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha))                                     \
    X(void, ColorPointer, (GLint size, GLenum type, GLsizei stride, const void* pointer))                              \
    X(void, CopyTexSubImage2D,                                                                                         \
        (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height))   \
    X(void, DeleteFramebuffersOES, (GLsizei n, const GLuint* framebuffers))                                            \
    X(void, DeleteTextures, (GLsizei n, const GLuint* textures))                                                       \
    X(void, Disable, (GLenum cap))                                                                                     \
    X(void, DisableClientState, (GLenum array))                                                                        \
    X(void, DrawArrays, (GLenum mode, GLint first, GLsizei count))                                                     \
    X(void, Enable, (GLenum cap))                                                                                      \
    X(void, EnableClientState, (GLenum array))                                                                         \
    X(void, Flush, ())                                                                                                 \
    X(void, FramebufferTexture2DOES,                                                                                   \
        (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level))                             \
    X(void, GenFramebuffersOES, (GLsizei n, GLuint * framebuffers))                                                    \
    X(void, GenTextures, (GLsizei n, GLuint * textures))                                                               \
    X(void, GetIntegerv, (GLenum pname, GLint * data))                                                                 \
    X(void, LineWidth, (GLfloat width))                                                                                \
    X(void, LoadIdentity, ())                                                                                          \
    X(void, MatrixMode, (GLenum mode))                                                                                 \
    X(void, NormalPointer, (GLenum type, GLsizei stride, const void* pointer))                                         \
    X(void, Orthof, (GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f))                                \
    X(void, PixelStorei, (GLenum pname, GLint param))                                                                  \
    X(void, ReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels))   \
    X(void, Scissor, (GLint x, GLint y, GLsizei width, GLsizei height))                                                \
    X(void, TexCoordPointer, (GLint size, GLenum type, GLsizei stride, const void* pointer))                           \
    X(void, TexImage2D,                                                                                                \
        (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, \
            GLenum type, const void* pixels))                                                                          \
    X(void, TexParameteri, (GLenum target, GLenum pname, GLint param))                                                 \
    X(void, TexSubImage2D,                                                                                             \
        (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format,       \
            GLenum type, const void* pixels))                                                                          \
    X(void, VertexPointer, (GLint size, GLenum type, GLsizei stride, const void* pointer))                             \
    X(void, Viewport, (GLint x, GLint y, GLsizei width, GLsizei height))

// The one table through which all drawing reaches OpenGL ES 1.1. Qt's function wrappers
// have no fixed-function calls, so the entry points are resolved through the context.
// Main thread only. Tests install a recording table in place of the real one.
struct KRGLFunctions {
#define KRGL_DECLARE(ret, name, args) ret(*name) args = nullptr;
    KRGL_FUNCTIONS(KRGL_DECLARE)
#undef KRGL_DECLARE

    // Resolves every entry point through the context, which must be current.
    // Returns false (and logs the missing name) when one cannot be resolved.
    bool load(QOpenGLContext* context);
    bool complete() const;

    // The table drawing goes through: the real one unless a test installed its own.
    static KRGLFunctions& current();
    // Makes the process-wide real table usable; called by every view once its context exists.
    static bool loadReal(QOpenGLContext* context);
    // Installs a table (nullptr restores the real one); returns the one it replaces.
    static KRGLFunctions* install(KRGLFunctions* table);
};

inline KRGLFunctions& krgl() { return KRGLFunctions::current(); }
