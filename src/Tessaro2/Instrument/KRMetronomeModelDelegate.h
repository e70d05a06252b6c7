#pragma once

#include "MetronomeViewController.h"

class KRModel;

// What the root screen does with the metronome screen's choices, for a root that
// does not take them itself: the button toggles the metronome; a chosen tempo goes
// to the model, switches the metronome on and reaches the tempo-synchronised delay,
// which keeps its delay time. Main thread only.
class KRMetronomeModelDelegate : public MetronomeViewControllerDelegate {
public:
    explicit KRMetronomeModelDelegate(KRModel& model)
        : m_model(model)
    {
    }

    void metronomeDidTap(MetronomeViewController* screen) override;
    void metronomeDidChangeTempo(MetronomeViewController* screen, double tempo) override;

private:
    KRModel& m_model;
};
