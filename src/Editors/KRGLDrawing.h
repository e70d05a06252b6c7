#pragma once

#include "KRGLColor.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct KRGLFunctions;

// Immediate-mode drawing with the fixed pipeline into whatever target is bound, in its
// projection's coordinates (device pixels, origin top left, y down, inside a view's bracket).
// Every primitive draws in the colour the last KRGLSetColor left in the colour array, for at
// most KRGLColorArrayCapacity vertices. Main thread only; the buffers below are process-wide.

// Vertices the colour array holds.
constexpr int KRGLColorArrayCapacity = 16384;

// Corner flags of KRGLFillRoundedRect (top = smaller y).
enum KRGLCorner : unsigned {
    KRGLCornerTopLeft = 1,
    KRGLCornerTopRight = 2,
    KRGLCornerBottomLeft = 4,
    KRGLCornerBottomRight = 8,
};

// Clears the colour buffer; a colour without components clears to transparent black.
void KRGLClearWithColor(const KRGLColor& color);
// The colour KRGLClearWithColor would clear with, clearing nothing: for a frame whose first
// drawing covers all of it (a layer's picture), so the renderer never fills it twice.
void KRGLSetClearColor(const KRGLColor& color);
// Fills the colour array with the colour for the next primitive of n vertices
// (n outside 1..capacity fills the whole array) and hands it to OpenGL.
void KRGLSetColor(const KRGLColor& color, long n);

void KRGLFillRect(double x, double y, double w, double h);
void KRGLFillTriangle(double x1, double y1, double x2, double y2, double x3, double y3);
void KRGLDrawLine(double x1, double y1, double x2, double y2);
void KRGLStrokeRect(double x, double y, double w, double h);
void KRGLFillRoundedRect(unsigned corners, double x, double y, double w, double h, double r);
void KRGLFillCircle(double cx, double cy, double r);

// Appends a line to the batch; draws nothing and may be called from any point of a frame.
void KRGLAddLine(double x1, double y1, double x2, double y2);
// Draws every batched line as GL_LINES in the colour of the last KRGLSetColor (n >= 2) and
// empties the batch. Throws GLException off the main thread, keeping the batch.
void KRGLFlushLines();

// Frame batching. Between KRGLBeginBatch and the matching KRGLEndBatch (they nest), fills,
// lines, text and waveform tiles are not drawn at once but gathered in the order they were
// drawn, each vertex with its colour from the colour array as the primitive would have used
// it; lines become quads as wide as the line width. They reach OpenGL when the outermost batch
// ends, as one draw of triangles per change of texture (text and tiles share the context's
// atlas, so a frame is a few draws), and earlier whenever something else draws (textures,
// KRGLClearWithColor). Text and tiles switch blending on (source alpha) where they start, as
// text drawn at once does. A caller that changes OpenGL state itself inside a batch calls
// KRGLFlushBatch first. Once warm, a batch allocates nothing.
void KRGLBeginBatch();
void KRGLEndBatch();
void KRGLFlushBatch();
bool KRGLBatching();
// Inside a batch: a quad of the alpha texture, drawn blended. xy: left, top, right, bottom;
// st: the texture coordinates there. Text takes colour entries 0..5 for its six vertices in
// the order Font draws them; a tile takes entry 0 throughout.
enum class KRGLQuadColors { Text, Uniform };
void KRGLBatchAlphaQuad(unsigned texture, KRGLQuadColors colors, const float* xy, const float* st);
// Width of lines, in and out of batches.
void KRGLSetLineWidth(float width);
std::size_t KRGLBatchedVertexCount();

// For tests and callers that size their batches.
const float* KRGLColorArray();
std::size_t KRGLBatchedLineCount();

// The frame's size in the projection's units: batched triangles are cut to it, so the renderer
// never clips (its slow path). The view sets it for its frames; 0 lifts it.
void KRGLSetFrameBounds(double width, double height);
// The texture the frame is drawn into, when the view knows it (0 otherwise): a layer's picture
// is copied into it pixel for pixel in place of being drawn over it.
void KRGLSetFrameTexture(unsigned texture);

// A texture (RGBA, sampled nearest, clamped to its edges) and a framebuffer that draws into
// it, in the current context, for width x height pixels in its bottom-left corner: exactly that
// size, or powers of two where the context has no textures of other sizes.
struct KRGLRenderTarget {
    unsigned texture = 0;
    unsigned framebuffer = 0;
    int textureWidth = 0;
    int textureHeight = 0;
    bool bgra = false; // its texels are BGRA (else RGBA)
    // Makes or resizes them; false (logged) when the framebuffer is not complete. Leaves the
    // binding of framebuffers as it was.
    bool reserve(int width, int height);
    // Deletes them: with their context current.
    void release();
};

// A texture made for drawing pixel for pixel: sampled nearest, clamped to its edges; bound.
unsigned KRGLMakeNearestTexture(KRGLFunctions& gl);

// A layer keeps what a frame draws first, between KRGLBeginLayer (the outermost batch still
// empty) and KRGLEndLayer. A later frame that draws exactly the same there (the same triangles,
// colours and textures, texture contents unchanged, over the same clear colour, at the same
// size) draws a picture of it in their place: one textured quad over the frame. The picture is
// made on the second frame in a row that draws the same, so what changes every frame never
// pays for it. A layer whose drawing was flushed part way (textures, clears) is drawn as it is.
// Inside the layer and after it, blending is on (source alpha), as the editors draw. Main
// thread; its texture is the current context's, released with release() while that context
// is current.
class KRGLLayer {
public:
    KRGLLayer();
    ~KRGLLayer();
    KRGLLayer(const KRGLLayer&) = delete;
    KRGLLayer& operator=(const KRGLLayer&) = delete;
    void release();
    // Whether the last frame drew the layer from its picture.
    bool drawnFromPicture() const;
    // Whether it did so without its drawing being made at all (KRGLDrawLayerPicture).
    bool pictureAlone() const;
    // Whether the last frame drew the layer from its picture moved (KRGLDrawLayerPictureMoved).
    bool pictureMoved() const;
    // Memory of the picture's texture.
    std::size_t pictureBytes() const;

    struct Impl;

private:
    friend void KRGLBeginLayer(KRGLLayer&, int, int);
    friend void KRGLEndLayer(KRGLLayer&);
    friend bool KRGLDrawLayerPicture(KRGLLayer&, int, int);
    friend bool KRGLDrawLayerPictureMoved(KRGLLayer&, int, int, int);
    friend bool KRGLKeepLayerPicture(KRGLLayer&, int, int);
    std::unique_ptr<Impl> d;
};
void KRGLBeginLayer(KRGLLayer& layer, int width, int height);
void KRGLEndLayer(KRGLLayer& layer);
// In place of drawing the layer (where KRGLBeginLayer would be called), for a caller that knows
// it would draw exactly what the picture was made of: draws the picture and returns true when
// there is one of this size, made over the clear colour of this frame; false, drawing nothing,
// otherwise (then the caller draws the layer).
bool KRGLDrawLayerPicture(KRGLLayer& layer, int width, int height);
// The same for a layer whose drawing moved sideways by whole pixels since its picture was made
// (dx pixels to the left, to the right when negative) and is otherwise the same: copies the
// picture moved by dx into the frame and returns true, leaving the columns that came into view
// as they were, for the caller to draw; false, copying nothing, without a picture of this size
// over this clear colour, or without the frame's texture to copy into.
bool KRGLDrawLayerPictureMoved(KRGLLayer& layer, int width, int height, int dx);
// Makes the frame as it is now (the layer's drawing, flushed, over the frame's clear colour,
// nothing else) the layer's picture, for a caller that will move it on a later frame.
bool KRGLKeepLayerPicture(KRGLLayer& layer, int width, int height);
// The rightmost x of the vertices batched from index `first` on (negative when there are
// none), and how many times batches were drawn so far: what a caller measures between two
// counts of vertices holds while this count stays the same.
double KRGLBatchRightSince(std::size_t first);
std::uint64_t KRGLBatchFlushCount();
