/*
 * Registers one pan recognizer, also driven by the wheel, at the lowest priority among the drags.
 * Each of its actions is passed on to the navigation helper together with the controller and the
 * view.
 */
#include "KRWaveViewPanner.h"

#include "KROpenGLView.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

// The drags of the segment editor, the automation editor and the time selector come first.
constexpr int kScrollingPriority = 3;

KRWaveViewPanner::KRWaveViewPanner(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_gestureRecognizer(
          std::make_unique<KRWaveViewPanGestureRecognizer>([this](VNGestureRecognizer& r) { viewDidPan(r); }))
{
    m_gestureRecognizer->setPriority(kScrollingPriority);
    m_gestureRecognizer->setAcceptsScroll(true);
    if (waveView())
        VNGestureArena::forView(waveView())->addGestureRecognizer(m_gestureRecognizer.get());
}

KRWaveViewPanner::~KRWaveViewPanner() = default;

void KRWaveViewPanner::viewDidPan(VNGestureRecognizer&)
{
    // Every state, from the start of the drag to its release, is handled by the navigation helper.
    m_navigation.pan(*waveController(), *m_gestureRecognizer, waveView());
}
