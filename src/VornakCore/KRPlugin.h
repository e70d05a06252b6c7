#pragma once

// A plug-in: a factory of engine units of one kind that moves their settings in and
// out of parameter dictionaries. A plug-in object holds no per-instance state.
// Each plug-in class also offers `static std::shared_ptr<KRPlugin> plugin()`, which
// makes a plug-in object (or returns the one shared object where there is one).
//
// Threads: the main thread, or the background queue that opens a session.
// Instances are handed out without the plug-in keeping them: the model's effect
// registry holds them. A plug-in's settings screen is not part of the engine: the
// interface library looks it up by the plug-in's `name`.
//
// Declared below the engine: the model's registries hand plug-ins out and the screens
// show their names, titles and types, while the units they make stay the engine's (an
// incomplete type to whoever does not include the engine).

#include "Value.h"

#include <cstdint>
#include <memory>
#include <string>

class VNAudioUnit;

enum KRPluginType : int32_t {
    KRPluginTypeInput = 256, // the input of mono and stereo audio tracks
    KRPluginTypeEffect = 1024, // an insert effect of a bus or track
    KRPluginTypeInstrument = 2048, // the input of music tracks
};

class KRPlugin {
public:
    virtual ~KRPlugin() = default;

    // A new unit with the plug-in's default settings.
    virtual std::shared_ptr<VNAudioUnit> newInstance() = 0;
    // A new unit with `parameters` applied; null when it cannot be made.
    virtual std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) = 0;
    // The unit's current settings under the plug-in's keys. Never fails.
    virtual Value::Dictionary parametersOfInstance(VNAudioUnit* instance) = 0;
    // Applies the keys present in `parameters`; an absent key leaves its setting
    // alone. A plug-in without settings to apply changes nothing and answers false.
    virtual bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance);
    // As above, first handing a non-zero tempo (beats per minute) to the unit. A
    // plug-in whose units take no tempo applies the parameters alone.
    virtual bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance, float tempo);

    // The unique registry key, never localised.
    virtual std::string name() const = 0;
    // The key of the display title in the localisation table.
    virtual std::string titleKey() const = 0;
    // The localised display title.
    virtual std::string title() const;
    virtual KRPluginType type() const = 0;
    // 1 for every plug-in.
    virtual uint32_t version() const { return 1; }
};
