#include "KRWaveViewZoomer.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

#include <algorithm>
#include <cmath>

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
    const double screenScale = KRWaveViewScaleFactor(waveView());
    if (r.state() == VNGestureState::Began) {
        const QPointF a = r.locationOfTouch(0, waveView());
        const QPointF b = r.numberOfTouches() >= 2 ? r.locationOfTouch(1, waveView()) : a;
        _zoomMode = std::fabs(a.x() - b.x()) <= std::fabs(a.y() - b.y()) ? LaneZoom : TimeZoom;
        r.setScale(_zoomMode == TimeZoom ? 1 / c->timeScale() : c->trackScale());
    }
    const QPointF location = r.locationInView(waveView()) * screenScale;
    if (_zoomMode == TimeZoom) {
        const auto& session = c->model().currentSession();
        const double rate = session && session->sampleRate() > 0 ? session->sampleRate() : 44100;
        const double old = c->timeScale();
        c->setTimeScale(std::max(1 / r.scale(), 1 / rate));
        // The time under the fingers stays put (with the scale the controller kept).
        c->setTimeOffset(c->timeOffset() + location.x() * (old - c->timeScale()));
    } else {
        const double y = location.y() - KRWaveViewRulerHeight;
        const double lane = (y + c->trackOffset()) / (KRWaveViewLaneHeight * c->trackScale());
        c->setTrackScale(std::max(r.scale(), 0.3));
        c->setTrackOffset(lane * KRWaveViewLaneHeight * c->trackScale() - y);
    }
    if (r.state() == VNGestureState::Ended) {
        if (_zoomMode == TimeZoom)
            c->invalidateCache();
        c->startRelaxationAnimationWithVelocity(QPointF(0, 0));
    }
}
