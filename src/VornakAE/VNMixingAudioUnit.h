#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The base of the units that mix several providers (VNMixerAudioUnit, VN3DMixerAudioUnit)
// instead of pulling one: the providers in attach order, each owned and pointing back at
// the mixer as its client, reached by the mixer's life cycle.
//
// - attach appends what the unit hands out for the mixer (a demux hands each attacher a
//   connection of its own); detach removes every entry of the unit, the later ones moving
//   down, and tells the subclass each index it removed (its per-input state follows).
// - start starts every provider and runs when one of them runs or there is none: a mixer
//   of nothing mixes silence, and a client's stop then reaches every provider (a recorder
//   below a mixer must stop before its take is handed on). stop stops them all.
// - A subclass initialises its providers (initializeProviders) where its own
//   initialisation needs them, and uninitialises them after itself.
//
// Threads: attach, detach and the life cycle on the control thread while nothing
// renders, as for every unit.

#include "VNAudioUnit.h"

#include <cstddef>
#include <memory>
#include <vector>

class VNMixingAudioUnit : public VNAudioUnit {
public:
    ~VNMixingAudioUnit() override;

    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    void detach(VNAudioUnit* unit) override;
    bool start() override;
    void stop() override;

    const std::vector<std::shared_ptr<VNAudioUnit>>& providers() const { return m_providers; }

protected:
    // Whether one more provider may be attached (a mixer of a fixed number of inputs).
    virtual bool acceptsMoreProviders() const { return true; }
    // The provider at `index` was just appended, or just removed.
    virtual void didAttachProvider(size_t) { }
    virtual void didDetachProvider(size_t) { }

    // Initialises every provider not initialised yet; false (the failing one logged) at
    // the first that fails.
    bool initializeProviders();
    void uninitializeProviders();

    std::vector<std::shared_ptr<VNAudioUnit>> m_providers;
};
