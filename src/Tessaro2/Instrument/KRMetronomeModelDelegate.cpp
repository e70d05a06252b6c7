#include "KRMetronomeModelDelegate.h"

#include "KRModel.h"
#include "VNDelayAudioUnit.h"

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
    const auto effect = model.effectForName("vornak_delay");
    if (auto* delay = effect ? dynamic_cast<VNDelayAudioUnit*>(effect->audioUnit.get()) : nullptr) {
        const double time = delay->delay();
        delay->setTempo(float(model.tempo()));
        delay->setDelay(time);
    }
}
