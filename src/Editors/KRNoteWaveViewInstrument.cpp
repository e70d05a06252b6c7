#include "KRNoteWaveViewInstrument.h"

#include "KRModel.h"
#include "KRNoteEditViewController.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

#include <algorithm>
#include <cmath>

namespace {

void attach(KROpenGLView* view, VNGestureRecognizer* recognizer)
{
    if (view)
        VNGestureArena::forView(view)->addGestureRecognizer(recognizer);
}

} // namespace

KRNoteWaveViewInstrument::~KRNoteWaveViewInstrument() = default;

KROpenGLView* KRNoteWaveViewInstrument::waveView() const { return m_waveController->waveView(); }

KRNoteWaveViewPanner::KRNoteWaveViewPanner(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , _gestureRecognizer(std::make_unique<KRWaveViewPanGestureRecognizer>(
          [this](VNGestureRecognizer& r) { viewDidPan(r); }))
{
    _gestureRecognizer->setAcceptsScroll(true);
    attach(waveView(), _gestureRecognizer.get());
}

KRNoteWaveViewPanner::~KRNoteWaveViewPanner() = default;

void KRNoteWaveViewPanner::viewDidPan(VNGestureRecognizer& recognizer)
{
    KRNoteEditViewController* c = waveController();
    if (recognizer.state() == VNGestureState::Began) {
        _timePanOffset = c->timeOffset();
        _trackPanOffset = c->trackOffset();
    }
    const QPointF t = _gestureRecognizer->translationInView(waveView());
    c->setTimeOffset(_timePanOffset - t.x() * c->timeScale());
    c->setTrackOffset(_trackPanOffset - t.y());
    if (recognizer.state() == VNGestureState::Ended)
        c->settleInsideLimits();
}

KRNoteWaveViewZoomer::KRNoteWaveViewZoomer(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , _gestureRecognizer(std::make_unique<KRWaveViewPinchGestureRecognizer>(
          [this](VNGestureRecognizer& r) { viewDidPinch(r); }))
{
    attach(waveView(), _gestureRecognizer.get());
    _gestureRecognizer->setScale(controller->timeScale());
}

KRNoteWaveViewZoomer::~KRNoteWaveViewZoomer() = default;

void KRNoteWaveViewZoomer::viewDidPinch(VNGestureRecognizer&)
{
    KRNoteEditViewController* c = waveController();
    KRWaveViewPinchGestureRecognizer& r = *_gestureRecognizer;
    if (r.state() == VNGestureState::Began) {
        const QPointF a = r.locationOfTouch(0, waveView());
        const QPointF b = r.numberOfTouches() >= 2 ? r.locationOfTouch(1, waveView()) : a;
        _zoomMode = std::fabs(a.x() - b.x()) <= std::fabs(a.y() - b.y()) ? LaneZoom : TimeZoom;
        r.setScale(_zoomMode == TimeZoom ? 1 / c->timeScale() : c->trackScale());
    }
    const QPointF location = r.locationInView(waveView()) * KRWaveViewScaleFactor(waveView());
    if (_zoomMode == TimeZoom) {
        const auto& session = c->model().currentSession();
        const double rate = session && session->sampleRate() > 0 ? session->sampleRate() : 44100;
        const double old = c->timeScale();
        c->setTimeScale(std::max(1 / r.scale(), 1 / rate));
        c->setTimeOffset(c->timeOffset() + location.x() * (old - c->timeScale()));
    } else {
        const double y = location.y() - (KRNoteEditRulerHeight + KRNoteEditTopMargin);
        const double lane = (y + c->trackOffset()) / (KRNoteEditLaneHeight * c->trackScale());
        c->setTrackScale(std::max(r.scale(), 0.3));
        c->setTrackOffset(lane * KRNoteEditLaneHeight * c->trackScale() - y);
    }
    if (r.state() == VNGestureState::Ended)
        c->settleInsideLimits();
}

KRNoteWaveViewSelector::KRNoteWaveViewSelector(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , m_tapRecognizer(std::make_unique<KRWaveViewTapGestureRecognizer>(
          [this](VNGestureRecognizer& r) { waveController()->viewWasTapped(r.locationInView(nullptr)); }))
    , m_pressRecognizer(std::make_unique<KRWaveViewLongPressGestureRecognizer>(
          [this](VNGestureRecognizer& r) { waveController()->viewWasPressedForAWhile(r.locationInView(nullptr)); }))
{
    m_pressRecognizer->minimumPressDuration = 0.5;
    attach(waveView(), m_tapRecognizer.get());
    attach(waveView(), m_pressRecognizer.get());
}

KRNoteWaveViewSelector::~KRNoteWaveViewSelector() = default;
