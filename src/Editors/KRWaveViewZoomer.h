#pragma once

// Zooming: a pinch of two fingers side by side zooms time around the fingers (never below one
// sample per device pixel, never out past the whole session), one above the other zooms lane
// heights (never below 0.3); the mode is fixed when the pinch begins. Ctrl+wheel and
// Ctrl+Shift+wheel are its desktop twins.

#include "KRTimelineNavigation.h"
#include "KRWaveViewInstrument.h"

class KRWaveViewPinchGestureRecognizer;
class VNGestureRecognizer;

class KRWaveViewZoomer : public KRWaveViewInstrument {
public:
    explicit KRWaveViewZoomer(KRWaveViewController* controller);
    ~KRWaveViewZoomer() override;
    KRWaveViewPinchGestureRecognizer& gestureRecognizer() const { return *m_gestureRecognizer; }

private:
    void viewDidPinch(VNGestureRecognizer& recognizer);

    std::unique_ptr<KRWaveViewPinchGestureRecognizer> m_gestureRecognizer;
    KRTimelineNavigation m_navigation;
};
