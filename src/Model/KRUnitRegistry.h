#pragma once

// The registries of input, output and effect units and the registered plug-ins: what
// a session names by a string (an input, an insert, an instrument) is found here. The
// inputs and outputs are read once from a property list; effects come and go with
// the plug-ins that make them.
//
// Threads: any. Every call takes the registry's own lock, because a session being
// opened on a background queue registers its effects while the main thread reads
// them; a plug-in makes its unit outside the lock.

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
// "AudioUnitClass" ("Name", "Title", ...). Effects: exactly "Name" and "Title", and the
// plug-in that made the unit.
struct KRUnitInfo {
    Value::Dictionary values;
    std::shared_ptr<VNAudioUnit> audioUnit;
    std::shared_ptr<KRPlugin> plugin;

    std::string name() const;
    std::string title() const;
};

class KRUnitRegistry {
public:
    // Inputs and outputs from the arrays "Inputs" and "Outputs" of `propertyList`,
    // each element's unit made by its "AudioUnitClass"; a missing or unreadable file
    // gives empty registries.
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

    // False when a registered plug-in has the same name; otherwise appended.
    bool registerPlugin(std::shared_ptr<KRPlugin> plugin);
    // Removes that very object.
    void unregisterPlugin(const KRPlugin* plugin);
    // In registration order.
    std::vector<std::shared_ptr<KRPlugin>> plugins() const;
    std::shared_ptr<KRPlugin> pluginForName(std::string_view name) const;
    // False when the name is in the effect registry (the plug-in is not asked) or the
    // plug-in makes no instance (newInstanceWithParameters with parameters, else
    // newInstance); otherwise registers {"Name", "Title"}, the unit and the plug-in.
    bool addEffectWithPlugin(const std::shared_ptr<KRPlugin>& plugin, const std::string& name,
        const Value::Dictionary* parameters = nullptr);

private:
    static void fillRegistry(const Value& propertyList, const char* arrayKey, std::map<std::string, KRUnitInfo>& registry);
    static std::vector<KRUnitInfo> entries(const std::map<std::string, KRUnitInfo>& registry);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<KRPlugin>> m_plugins;
    std::map<std::string, KRUnitInfo> m_outputs;
    std::map<std::string, KRUnitInfo> m_inputs;
    std::map<std::string, KRUnitInfo> m_effects;
};
