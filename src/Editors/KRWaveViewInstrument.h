#pragma once

// A family of gestures of the wave view: it owns its recognizers on the shared OpenGL view,
// changes the controller's state or the session from their actions and may draw an overlay
// every frame (between the selection and the rulers). The controller owns its instruments
// through its registry, so an instrument never outlives it. Main thread only.

#include "KROpenGLViewRenderer.h"

#include <memory>

class KROpenGLView;
class KRWaveViewController;

class KRWaveViewInstrument : public KROpenGLViewRenderer {
public:
    // Makes the controller's drawing context current, so a subclass may create textures.
    explicit KRWaveViewInstrument(KRWaveViewController* controller);
    ~KRWaveViewInstrument() override;

    template <class T>
    static std::unique_ptr<T> instrumentWithWaveViewController(KRWaveViewController* controller)
    {
        return std::make_unique<T>(controller);
    }

    KRWaveViewController* waveController() const { return m_waveController; }
    // Asked of the controller each time.
    KROpenGLView* waveView() const;

    // The base draws nothing; the controller calls the overlay hook below once per frame and
    // never forwards these two.
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;
    // The overlay of a frame, drawn inside the frame's batch (KRGLDrawing.h): an overlay that
    // changes OpenGL state itself calls KRGLFlushBatch first.
    virtual void openGLViewRenderContent(KROpenGLView* view);

private:
    KRWaveViewController* m_waveController;
};
