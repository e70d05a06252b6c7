/*
 * Holds the controller without owning it. If a view exists, it makes that view's OpenGL context
 * current on construction, and it asks the controller for the view on each call, getting null
 * without a controller.
 */
#include "KRWaveViewInstrument.h"

#include "KROpenGLView.h"
#include "KRWaveViewController.h"

KRWaveViewInstrument::KRWaveViewInstrument(KRWaveViewController* controller)
    : m_waveController(controller)
{
    if (KROpenGLView* view = waveView())
        view->setGLFocus();
}

KRWaveViewInstrument::~KRWaveViewInstrument() = default;

KROpenGLView* KRWaveViewInstrument::waveView() const
{
    return m_waveController ? m_waveController->waveView() : nullptr;
}
