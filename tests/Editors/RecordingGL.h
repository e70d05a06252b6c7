#pragma once

#include "KRGLFunctions.h"
#include "TestApplication.h"

#include <set>
#include <string>
#include <vector>

// One draw call as the fake saw it, with the client arrays read at the moment of drawing.
struct RecordedDraw {
    GLenum mode = 0;
    int count = 0;
    int vertexSize = 0;
    std::vector<float> vertices;
    std::vector<float> colors; // 4 per vertex, empty when the colour array was disabled
    std::vector<float> texCoords; // texCoordSize per vertex, empty when disabled
    int texCoordSize = 0;
    GLuint texture = 0;
    bool normals = false;
    bool blended = false; // GL_BLEND was on
    bool textured = false; // GL_TEXTURE_2D was on
};

struct RecordedTexture {
    GLuint name;
    GLenum format;
    GLenum type;
    int width;
    int height;
    bool hasPixels;
};

// A fake OpenGL ES 1.1 behind the function table: logs every call by name and every draw
// with its data. Installed for its lifetime; one at a time, main thread only.
class RecordingGL {
public:
    RecordingGL();
    ~RecordingGL();

    std::vector<std::string> calls; // "Name(arg, ...)"
    std::vector<RecordedDraw> draws;
    std::vector<RecordedTexture> textures;
    std::vector<GLuint> deletedTextures;
    std::set<GLenum> enabledArrays;
    std::set<GLenum> enabledCaps;
    GLenum framebufferStatus = GL_FRAMEBUFFER_COMPLETE_OES;
    int subImageUploads = 0;
    // Quiet: nothing is logged or kept and the enabled sets stand still (the fake allocates
    // nothing of its own); draws are only counted.
    bool quiet = false;
    int quietDraws = 0;

    int count(const std::string& prefix) const;
    void clear();

    // Internal state the fake's entry points update.
    KRGLFunctions table;
    KRGLFunctions* previous = nullptr;
    const void* vertexPointer = nullptr;
    int vertexSize = 0;
    int vertexStride = 0;
    int colorStride = 0;
    int texCoordStride = 0;
    const void* colorPointer = nullptr;
    GLenum colorType = GL_FLOAT;
    const void* texCoordPointer = nullptr;
    int texCoordSize = 0;
    GLuint boundTexture = 0;
    GLuint nextName = 1;
    GLint boundFramebuffer = 0;
};
