/*
 * Hooks a pinch recognizer into the wave view's gesture arena and passes each of its callbacks to
 * the timeline navigation, which zooms the controller.
 */
#include "KRWaveViewZoomer.h"

#include "KROpenGLView.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

KRWaveViewZoomer::KRWaveViewZoomer(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_gestureRecognizer(
          std::make_unique<KRWaveViewPinchGestureRecognizer>([this](VNGestureRecognizer& r) { viewDidPinch(r); }))
{
    // Without a view, the recognizer is still made but never fed events.
    if (waveView())
        VNGestureArena::forView(waveView())->addGestureRecognizer(m_gestureRecognizer.get());
    // The recognizer starts from the controller's current time scale.
    m_gestureRecognizer->setScale(controller->timeScale());
}

KRWaveViewZoomer::~KRWaveViewZoomer() = default;

void KRWaveViewZoomer::viewDidPinch(VNGestureRecognizer&)
{
    m_navigation.pinch(*waveController(), *m_gestureRecognizer, waveView());
}
