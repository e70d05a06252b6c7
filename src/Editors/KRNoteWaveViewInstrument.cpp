/*
 * Builds the note editor's three instruments, each making its gesture recognizers with a callback
 * and adding them to the editor's OpenGL view through that view's gesture arena. The panner and
 * zoomer hand each gesture to their own KRTimelineNavigation, which moves or scales the editor's
 * timeline. The selector sends the gesture's location to the editor's tap and long-press handlers.
 */
#include "KRNoteWaveViewInstrument.h"

#include "KRNoteEditViewController.h"
#include "KROpenGLView.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

namespace {

// With a null view the recognizer is added to no arena.
void attach(KROpenGLView* view, VNGestureRecognizer* recognizer)
{
    if (view)
        VNGestureArena::forView(view)->addGestureRecognizer(recognizer);
}

} // namespace

KRNoteWaveViewInstrument::KRNoteWaveViewInstrument(KRNoteEditViewController* controller)
    : m_waveController(controller)
{
    if (KROpenGLView* view = waveView())
        view->setGLFocus();
}

KRNoteWaveViewInstrument::~KRNoteWaveViewInstrument() = default;

KROpenGLView* KRNoteWaveViewInstrument::waveView() const { return m_waveController->waveView(); }

KRNoteWaveViewPanner::KRNoteWaveViewPanner(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , m_gestureRecognizer(
          std::make_unique<KRWaveViewPanGestureRecognizer>([this](VNGestureRecognizer& r) { viewDidPan(r); }))
{
    // Wheel events count as a pan too, so the wheel scrolls as a drag does.
    m_gestureRecognizer->setAcceptsScroll(true);
    attach(waveView(), m_gestureRecognizer.get());
}

KRNoteWaveViewPanner::~KRNoteWaveViewPanner() = default;

void KRNoteWaveViewPanner::viewDidPan(VNGestureRecognizer&)
{
    m_navigation.pan(*waveController(), *m_gestureRecognizer, waveView());
}

KRNoteWaveViewZoomer::KRNoteWaveViewZoomer(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , m_gestureRecognizer(
          std::make_unique<KRWaveViewPinchGestureRecognizer>([this](VNGestureRecognizer& r) { viewDidPinch(r); }))
{
    attach(waveView(), m_gestureRecognizer.get());
    // Seeds the recognizer's scale with the editor's current time scale, so a pinch carries on
    // from the zoom already shown.
    m_gestureRecognizer->setScale(controller->timeScale());
}

KRNoteWaveViewZoomer::~KRNoteWaveViewZoomer() = default;

void KRNoteWaveViewZoomer::viewDidPinch(VNGestureRecognizer&)
{
    m_navigation.pinch(*waveController(), *m_gestureRecognizer, waveView());
}

KRNoteWaveViewSelector::KRNoteWaveViewSelector(KRNoteEditViewController* controller)
    : KRNoteWaveViewInstrument(controller)
    , m_tapRecognizer(std::make_unique<KRWaveViewTapGestureRecognizer>(
          [this](VNGestureRecognizer& r) { waveController()->viewWasTapped(r.locationInView(nullptr)); }))
    , m_pressRecognizer(std::make_unique<KRWaveViewLongPressGestureRecognizer>(
          [this](VNGestureRecognizer& r) { waveController()->viewWasPressedForAWhile(r.locationInView(nullptr)); }))
{
    // A press must last half a second to count as long, so a quicker click reaches the tap
    // recognizer and adds or removes a note instead.
    m_pressRecognizer->minimumPressDuration = 0.5;
    attach(waveView(), m_tapRecognizer.get());
    attach(waveView(), m_pressRecognizer.get());
}

KRNoteWaveViewSelector::~KRNoteWaveViewSelector() = default;
