#pragma once

// A family of gestures of the wave view: it owns its recognizers on the shared OpenGL view,
// changes the controller's state or the session from their actions and may draw an overlay
// every frame (between the selection and the rulers). The controller owns its instruments
// through its registry, so an instrument never outlives it. Main thread only.

#include "KRTimelineInstrument.h"

#include <memory>

class KROpenGLView;
class KRWaveViewController;

class KRWaveViewInstrument : public KRTimelineInstrument {
public:
    // Makes the controller's drawing context current, so a subclass may create textures.
    explicit KRWaveViewInstrument(KRWaveViewController* controller);
    ~KRWaveViewInstrument() override;

    template <class T> static std::unique_ptr<T> instrumentWithWaveViewController(KRWaveViewController* controller)
    {
        return std::make_unique<T>(controller);
    }

    KRWaveViewController* waveController() const { return m_waveController; }
    // Asked of the controller each time.
    KROpenGLView* waveView() const;

private:
    KRWaveViewController* m_waveController;
};
