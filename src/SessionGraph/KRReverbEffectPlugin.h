#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The insert-effect plug-in of the room reverb (VN3DReverbAudioUnit), registered as
// "vornak_reverb". One instance is the global reverb that the "REVERB" bus inserts.
//
// Usage, as for the delay:
//     auto plugin = KRReverbEffectPlugin::plugin();
//     model.registerPlugin(plugin);
//     model.addEffectWithPlugin(plugin, "vornak_reverb");
//     plugin->setParameters(insertParameters, unit);      // session open (the tempo form ignores the tempo)
// Dictionary keys, each a normalised value (index in brackets): "Blend" (0), "Gain"
// (1), "Obstruction" (2), "Occlusion" (3), "FilterFrequency" (4), "FilterBandwidth"
// (5), "FilterGain" (6), "RoomType" (7), "Dry" (8).
//
// Threads: the main thread, or the queue that opens a session.

#include "KRPlugin.h"

class KRReverbEffectPlugin : public KRPlugin {
public:
    static std::shared_ptr<KRPlugin> plugin() { return std::make_shared<KRReverbEffectPlugin>(); }

    std::shared_ptr<VNAudioUnit> newInstance() override;
    // A new reverb with the dictionary applied; null when applying it fails.
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override;
    // Every key with the unit's stored value; empty for a unit of another kind.
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override;
    // Each key present, in index order, read as a number. True (false only for a unit
    // of another kind).
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance) override;
    using KRPlugin::setParameters;

    std::string name() const override { return "vornak_reverb"; }
    std::string titleKey() const override { return "HALDEN FX"; }
    KRPluginType type() const override { return KRPluginTypeEffect; }

    // The dictionary keys by parameter index.
    static constexpr const char* kKeys[] = { "Blend", "Gain", "Obstruction", "Occlusion", "FilterFrequency",
        "FilterBandwidth", "FilterGain", "RoomType", "Dry" };
};
