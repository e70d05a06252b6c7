#pragma once

// The registries of input, output and effect units and the registered plug-ins: what
// a session names by a string (an input, an insert, an instrument) is found here. An
// entry says what a unit is, never holds one: the engine class or the plug-in that
// makes it, and the settings every unit made of it starts with. Each graph makes units
// of its own from the entries (makeInput, makeEffect), so graphs never share a unit
// and a graph torn down touches nothing of another. The inputs and outputs are read
// once from a property list; effects come and go with the plug-ins that make them.
//
// Threads: any. Every call takes the registry's own lock, because a session being
// opened on a background queue registers its effects while the main thread reads
// them; plug-ins make their units outside the lock.

#include "Value.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRPlugin;
class VNAudioUnit;

// One entry of the input, output or effect registry.
// Inputs and outputs: `values` holds every key of the property-list element except
// "AudioUnitClass" ("Name", "Title", ...), `unitClass` that class. Effects (insert
// effects, instruments, input plug-ins): `values` exactly "Name" and "Title", the
// plug-in that makes the units and their stored settings under the plug-in's keys, as
// the session file keeps them.
struct KRUnitInfo {
    Value::Dictionary values;
    std::string unitClass;
    std::shared_ptr<KRPlugin> plugin;
    Value::Dictionary parameters;

    std::string name() const;
    std::string title() const;
    // A new unit of the entry with its settings (a plug-in's units that take a tempo
    // take `tempo` first, beats per minute; 0 for none). Null when none can be made.
    // Any thread; it touches no registry.
    std::shared_ptr<VNAudioUnit> makeUnit(float tempo) const;
};

class KRUnitRegistry {
public:
    // Inputs and outputs from the arrays "Inputs" and "Outputs" of `propertyList`,
    // each element whose "AudioUnitClass" is a registered engine class; a missing or
    // unreadable file gives empty registries.
    explicit KRUnitRegistry(const std::filesystem::path& propertyList);
    KRUnitRegistry(const KRUnitRegistry&) = delete;
    KRUnitRegistry& operator=(const KRUnitRegistry&) = delete;

    // Snapshots of all entries, in no defined order.
    std::vector<KRUnitInfo> outputs() const;
    std::vector<KRUnitInfo> inputs() const;
    std::vector<KRUnitInfo> effects() const;
    std::optional<KRUnitInfo> inputForName(std::string_view name) const;
    std::optional<KRUnitInfo> outputForName(std::string_view name) const;
    std::optional<KRUnitInfo> effectForName(std::string_view name) const;
    // False when the name is taken; otherwise stores the entry under the name.
    bool addEffect(KRUnitInfo info, const std::string& name);
    void removeEffectForName(std::string_view name);

    // New units, for one graph: an input by its name (an input may name an effect, an
    // instrument or input plug-in), an effect by its name. Null when nothing is
    // registered under the name or no unit can be made.
    std::shared_ptr<VNAudioUnit> makeInput(std::string_view name, float tempo) const;
    std::shared_ptr<VNAudioUnit> makeEffect(std::string_view name, float tempo) const;

    // What a change of settings did to the effect's stored settings.
    struct SettingsChange {
        bool found = false; // an effect of that name with a plug-in
        // The plug-in applies the change to a unit as it runs; otherwise the units made
        // before the change keep the old settings (a graph is built again to hear it).
        bool appliesToRunningUnits = false;
        // The keys whose stored value changed, with their new values.
        Value::Dictionary changed;
        std::shared_ptr<KRPlugin> plugin;
    };
    // Applies the keys present in `parameters` to the stored settings of effect `name`
    // as its plug-in applies them to a unit (values held to their ranges; `tempo` as for
    // makeUnit). The stored settings are then the plug-in's reading of such a unit:
    // `made` when given, a unit of the entry that has `parameters` already, else one
    // made here.
    SettingsChange setEffectParameters(const std::string& name, const Value::Dictionary& parameters, float tempo,
        std::shared_ptr<VNAudioUnit> made = nullptr);

    // False when a registered plug-in has the same name; otherwise appended.
    bool registerPlugin(std::shared_ptr<KRPlugin> plugin);
    // Removes that very object.
    void unregisterPlugin(const KRPlugin* plugin);
    // In registration order.
    std::vector<std::shared_ptr<KRPlugin>> plugins() const;
    std::shared_ptr<KRPlugin> pluginForName(std::string_view name) const;
    // False when the name is in the effect registry (the plug-in is not asked) or the
    // plug-in makes no unit (newInstanceWithParameters with parameters, else
    // newInstance); otherwise registers {"Name", "Title"}, the plug-in and the settings
    // of the unit it made.
    bool addEffectWithPlugin(const std::shared_ptr<KRPlugin>& plugin, const std::string& name,
        const Value::Dictionary* parameters = nullptr);

private:
    static void fillRegistry(
        const Value& propertyList, const char* arrayKey, std::map<std::string, KRUnitInfo>& registry);
    static std::vector<KRUnitInfo> entries(const std::map<std::string, KRUnitInfo>& registry);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<KRPlugin>> m_plugins;
    std::map<std::string, KRUnitInfo> m_outputs;
    std::map<std::string, KRUnitInfo> m_inputs;
    std::map<std::string, KRUnitInfo> m_effects;
};
