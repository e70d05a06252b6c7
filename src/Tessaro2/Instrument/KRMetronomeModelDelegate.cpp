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
    passTempoToDelay(m_model);
}

void KRMetronomeModelDelegate::passTempoToDelay(KRModel& model)
{
    // The delay keeps its time; the running unit spaces its echoes for the new tempo.
    const auto effect = model.effectForName("vornak_delay");
    const auto time = effect ? effect->parameters.find("Delay") : Value::Dictionary::const_iterator();
    if (effect && time != effect->parameters.end())
        model.setEffectParameters("vornak_delay", { { "Delay", time->second } });
}
