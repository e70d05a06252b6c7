/*
 * Turns the metronome screen's tap and tempo choices into changes of the model's metronome state
 * and tempo.
 */
#include "KRMetronomeModelDelegate.h"

#include "KRModel.h"

void KRMetronomeModelDelegate::metronomeDidTap(MetronomeViewController*)
{
    m_model.setMetronomeEnabled(!m_model.metronomeEnabled());
}

void KRMetronomeModelDelegate::metronomeDidChangeTempo(MetronomeViewController*, double tempo)
{
    m_model.setTempo(tempo);
    m_model.setMetronomeEnabled(true);
    m_model.passTempoToDelay();
}
