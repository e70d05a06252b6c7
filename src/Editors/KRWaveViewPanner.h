#pragma once

// Scrolling: a drag (or the wheel) moves the view on both axes at once; letting go flings it
// (the controller's animation decelerates and bounces back from the ends). Ungated, and last
// in line: the gated drags of the other instruments win the drags they accept.

#include "KRTimelineNavigation.h"
#include "KRWaveViewInstrument.h"

class KRWaveViewPanGestureRecognizer;
class VNGestureRecognizer;

class KRWaveViewPanner : public KRWaveViewInstrument {
public:
    explicit KRWaveViewPanner(KRWaveViewController* controller);
    ~KRWaveViewPanner() override;
    KRWaveViewPanGestureRecognizer& gestureRecognizer() const { return *m_gestureRecognizer; }

private:
    void viewDidPan(VNGestureRecognizer& recognizer);

    std::unique_ptr<KRWaveViewPanGestureRecognizer> m_gestureRecognizer;
    KRTimelineNavigation m_navigation;
};
