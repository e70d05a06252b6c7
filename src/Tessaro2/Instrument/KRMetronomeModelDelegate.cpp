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
    const auto effect = m_model.effectForName("vornak_delay");
    if (auto* delay = effect ? dynamic_cast<VNDelayAudioUnit*>(effect->audioUnit.get()) : nullptr) {
        const double time = delay->delay();
        delay->setTempo(float(m_model.tempo()));
        delay->setDelay(time);
    }
}
