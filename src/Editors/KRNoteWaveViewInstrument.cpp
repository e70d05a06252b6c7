#include "KRNoteWaveViewInstrument.h"

#include "KRModel.h"
#include "KRNoteEditViewController.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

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
    m_navigation.pan(*c, recognizer.state(), _gestureRecognizer->translationInView(waveView()));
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
    m_navigation.pinch(*c, r, waveView(), KRNoteEditRulerHeight + KRNoteEditTopMargin, KRNoteEditLaneHeight);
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
