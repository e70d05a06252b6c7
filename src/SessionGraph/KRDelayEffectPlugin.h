#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The insert-effect plug-in of the five-tap echo (VNDelayAudioUnit), registered as
// "vornak_delay". The registry's entry of that name is the global delay that the
// "DELAY" bus inserts; every graph makes its own unit of it.
//
// Usage (registry, session reader, graph):
//     auto plugin = KRDelayEffectPlugin::plugin();
//     model.registerPlugin(plugin);
//     model.addEffectWithPlugin(plugin, "vornak_delay");       // the settings of a new unit
//     plugin->setParameters(insertParameters, unit, tempo);      // the tempo first
//     Value::Dictionary saved = plugin->parametersOfInstance(unit);
// "Delay" is tempo-free: a unit given the tempo spaces its echoes for it.
// Dictionary keys: "Delay" (seconds), "Feedback", "Pan", "Gain" (0..1) and
// "reflections" (1..5). Values from a session file are clamped to those ranges and
// a value that is not a finite number takes the default.
//
// Threads: the main thread, or the queue that opens a session.

#include "KRPlugin.h"

#include <functional>

class KRDelayEffectPlugin : public KRPlugin {
public:
    // Where new instances take their tempo from (beats per minute, 0 for none).
    using TempoSource = std::function<float()>;

    // New instances take no tempo: the graphs hand theirs over with the settings.
    static std::shared_ptr<KRPlugin> plugin();
    explicit KRDelayEffectPlugin(TempoSource tempo);

    // A new delay with its defaults, given the tempo. With parameters: the same; the
    // dictionary is not applied (the session reader applies insert parameters later).
    std::shared_ptr<VNAudioUnit> newInstance() override;
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override;
    // {"Delay", "Feedback", "Pan", "Gain", "reflections"}; empty for a unit of another kind.
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override;
    // The delay takes its tempo with its parameters: the plain form applies them
    // without a tempo change, as the tempo form with tempo 0 does.
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance) override;
    // A non-zero tempo first, then "Delay", "Feedback", "Pan", "Gain", "reflections" in
    // that order, each when present. True (false only for a unit of another kind).
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance, float tempo) override;

    std::string name() const override { return "vornak_delay"; }
    std::string titleKey() const override { return "DELAY FX"; }
    KRPluginType type() const override { return KRPluginTypeEffect; }

private:
    TempoSource m_tempo;
};
