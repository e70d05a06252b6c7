#pragma once

// The base of every gesture instrument of the two timeline editors (KRWaveViewInstrument,
// KRNoteWaveViewInstrument): the editor keeps its instruments by name and lets each draw an
// overlay once per frame, between the lanes and the rulers. It never forwards the renderer
// calls themselves. Main thread only.

#include "KROpenGLViewRenderer.h"

class KRTimelineInstrument : public KROpenGLViewRenderer {
public:
    ~KRTimelineInstrument() override;

    // The base draws nothing.
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;
    // The overlay of a frame, drawn inside the frame's batch (KRGLDrawing.h): an overlay that
    // changes OpenGL state itself calls KRGLFlushBatch first.
    virtual void openGLViewRenderContent(KROpenGLView* view);
};
