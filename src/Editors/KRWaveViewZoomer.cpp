#include "KRWaveViewZoomer.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

KRWaveViewZoomer::KRWaveViewZoomer(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , _gestureRecognizer(std::make_unique<KRWaveViewPinchGestureRecognizer>(
          [this](VNGestureRecognizer& r) { viewDidPinch(r); }))
{
    if (waveView())
        VNGestureArena::forView(waveView())->addGestureRecognizer(_gestureRecognizer.get());
    _gestureRecognizer->setScale(controller->timeScale());
}

KRWaveViewZoomer::~KRWaveViewZoomer() = default;

void KRWaveViewZoomer::viewDidPinch(VNGestureRecognizer&)
{
    KRWaveViewController* c = waveController();
    KRWaveViewPinchGestureRecognizer& r = *_gestureRecognizer;
    c->stopAnimation();
    m_navigation.pinch(*c, r, waveView(), KRWaveViewRulerHeight, KRWaveViewLaneHeight);
    if (r.state() == VNGestureState::Ended) {
        if (m_navigation.zoomMode() == KRTimelineNavigation::TimeZoom)
            c->invalidateCache();
        c->startRelaxationAnimationWithVelocity(QPointF(0, 0));
    }
}
