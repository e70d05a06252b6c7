/*
 * Fills the input and output maps from a property list at construction, and keeps effects,
 * plug-ins and their settings in maps and a vector that one mutex guards. Lookups return copies of
 * entries, so callers make units from a copy after the lock is released; makeInput falls back to
 * the effect map when no input has the name. setEffectParameters reads an entry, works on units
 * outside the lock, then writes the plug-in's reading back only if the same plug-in still owns the
 * name. Plug-ins are unique by name, and effects by registry key.
 */
#include "KRUnitRegistry.h"

#include "KRPlugin.h"
#include "VNAudioUnit.h"
#include "VNAudioUnitRegistry.h"

#include <algorithm>

std::string KRUnitInfo::name() const
{
    auto it = values.find("Name");
    return it == values.end() ? std::string() : it->second.stringValue();
}

std::string KRUnitInfo::title() const
{
    auto it = values.find("Title");
    return it == values.end() ? std::string() : it->second.stringValue();
}

std::shared_ptr<VNAudioUnit> KRUnitInfo::makeUnit(float tempo) const
{
    // Inputs and outputs have no plug-in: their unit comes from the engine registry by class name,
    // and an entry with no class makes nothing.
    if (!plugin)
        return unitClass.empty() ? nullptr : VNAudioUnitRegistry::shared().makeUnit(unitClass);
    // Stored settings go to newInstanceWithParameters so that settings taken only at creation are
    // applied; with none, the plain instance is made.
    std::shared_ptr<VNAudioUnit> unit
        = parameters.empty() ? plugin->newInstance() : plugin->newInstanceWithParameters(parameters);
    // The plug-ins that apply settings to a unit apply them here too, the tempo first.
    if (unit && !parameters.empty())
        plugin->setParameters(parameters, unit.get(), tempo);
    return unit;
}

KRUnitRegistry::KRUnitRegistry(const std::filesystem::path& propertyList)
{
    // A missing or unreadable list leaves the registries empty; the property list is
    // read once per registry, as each is filled on its own.
    auto read = [&]() -> Value {
        if (propertyList.empty())
            return {};
        std::optional<Value> list = Value::readPropertyListFile(propertyList);
        return list ? std::move(*list) : Value();
    };
    fillRegistry(read(), "Outputs", m_outputs);
    fillRegistry(read(), "Inputs", m_inputs);
}

void KRUnitRegistry::fillRegistry(
    const Value& propertyList, const char* arrayKey, std::map<std::string, KRUnitInfo>& registry)
{
    for (const Value& element : propertyList[arrayKey].array()) {
        if (!element.isDictionary())
            continue;
        const std::string className = element["AudioUnitClass"].stringValue();
        // Each class is tested by making a throwaway unit, and an element whose class makes none
        // is left out of the registry.
        if (!VNAudioUnitRegistry::shared().makeUnit(className))
            continue; // logged by the unit registry
        KRUnitInfo info;
        info.values = element.dictionary();
        // The class is kept apart in unitClass, so values holds only the descriptive keys.
        info.values.erase("AudioUnitClass");
        info.unitClass = className;
        // A later element of the same name replaces an earlier one.
        registry.insert_or_assign(info.name(), std::move(info));
    }
}

// Copies the entries in the map's ascending key order, that is, by name.
std::vector<KRUnitInfo> KRUnitRegistry::entries(const std::map<std::string, KRUnitInfo>& registry)
{
    std::vector<KRUnitInfo> list;
    list.reserve(registry.size());
    for (const auto& entry : registry)
        list.push_back(entry.second);
    return list;
}

std::vector<KRUnitInfo> KRUnitRegistry::outputs() const
{
    std::lock_guard lock(m_mutex);
    return entries(m_outputs);
}

std::vector<KRUnitInfo> KRUnitRegistry::inputs() const
{
    std::lock_guard lock(m_mutex);
    return entries(m_inputs);
}

std::vector<KRUnitInfo> KRUnitRegistry::effects() const
{
    std::lock_guard lock(m_mutex);
    return entries(m_effects);
}

namespace {

// Returns a copy of the entry, so the caller can use it after the lock is released and later edits
// of the map do not reach it.
std::optional<KRUnitInfo> find(const std::map<std::string, KRUnitInfo>& registry, std::string_view name)
{
    auto it = registry.find(std::string(name));
    if (it == registry.end())
        return std::nullopt;
    return it->second;
}

} // namespace

std::optional<KRUnitInfo> KRUnitRegistry::inputForName(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    return find(m_inputs, name);
}

std::optional<KRUnitInfo> KRUnitRegistry::outputForName(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    return find(m_outputs, name);
}

std::optional<KRUnitInfo> KRUnitRegistry::effectForName(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    return find(m_effects, name);
}

bool KRUnitRegistry::addEffect(KRUnitInfo info, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    // try_emplace leaves an existing entry under the name unchanged and answers false.
    return m_effects.try_emplace(name, std::move(info)).second;
}

void KRUnitRegistry::removeEffectForName(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_effects.find(std::string(name)); it != m_effects.end())
        m_effects.erase(it);
}

std::shared_ptr<VNAudioUnit> KRUnitRegistry::makeInput(std::string_view name, float tempo) const
{
    // The units are made outside the lock: a plug-in may take a while.
    if (std::optional<KRUnitInfo> input = inputForName(name))
        return input->makeUnit(tempo);
    // A name that is not an input is looked up among the effects, so an instrument or input
    // plug-in can serve as an input.
    return makeEffect(name, tempo);
}

std::shared_ptr<VNAudioUnit> KRUnitRegistry::makeEffect(std::string_view name, float tempo) const
{
    std::optional<KRUnitInfo> effect = effectForName(name);
    return effect ? effect->makeUnit(tempo) : nullptr;
}

KRUnitRegistry::SettingsChange KRUnitRegistry::setEffectParameters(
    const std::string& name, const Value::Dictionary& parameters, float tempo, std::shared_ptr<VNAudioUnit> made)
{
    SettingsChange change;
    // The entry is copied under the lock, and the lock is not held while the plug-in makes or sets
    // up units.
    std::optional<KRUnitInfo> entry = effectForName(name);
    // Inputs, outputs and unknown names leave found false and every other field empty.
    if (!entry || !entry->plugin)
        return change;
    change.found = true;
    change.plugin = entry->plugin;
    // A given unit is used as is; otherwise one is made with the entry's current settings, and
    // setParameters then answers whether the new values reached that running unit.
    std::shared_ptr<VNAudioUnit> unit = made ? std::move(made) : entry->makeUnit(tempo);
    change.appliesToRunningUnits = unit && entry->plugin->setParameters(parameters, unit.get(), tempo);
    // Example: stored {SoundKit: A, Gain: 1} and given {SoundKit: B}, when setParameters refuses,
    // give a new unit made from {SoundKit: B, Gain: 1}.
    if (!change.appliesToRunningUnits) {
        // Settings a unit takes only when it is made (a kit, a station): a unit made
        // with all of them, the new ones over the old.
        Value::Dictionary merged = entry->parameters;
        for (const auto& [key, value] : parameters)
            merged.insert_or_assign(key, value);
        unit = entry->plugin->newInstanceWithParameters(merged);
        if (unit)
            entry->plugin->setParameters(merged, unit.get(), tempo);
    }
    // With no unit, found and plugin are set, but nothing is stored or listed as changed.
    if (!unit)
        return change;
    // The stored settings become whatever the plug-in reads back from the unit, so a value held to
    // its range is recorded as held, not as asked.
    Value::Dictionary stored = entry->plugin->parametersOfInstance(unit.get());
    // Only keys the plug-in reports are compared; a key missing from its reading is not listed in
    // changed.
    for (const auto& [key, value] : stored) {
        auto old = entry->parameters.find(key);
        if (old == entry->parameters.end() || !(old->second == value))
            change.changed.insert_or_assign(key, value);
    }
    // The lock is taken again only for the write-back.
    std::lock_guard lock(m_mutex);
    // Unless the entry went or was replaced meanwhile.
    if (auto it = m_effects.find(name); it != m_effects.end() && it->second.plugin == entry->plugin)
        it->second.parameters = std::move(stored);
    return change;
}

bool KRUnitRegistry::registerPlugin(std::shared_ptr<KRPlugin> plugin)
{
    if (!plugin)
        return false;
    const std::string name = plugin->name();
    std::lock_guard lock(m_mutex);
    // Names are compared under the lock, so two threads cannot both register one name.
    for (const auto& registered : m_plugins)
        if (registered->name() == name)
            return false;
    m_plugins.push_back(std::move(plugin));
    return true;
}

void KRUnitRegistry::unregisterPlugin(const KRPlugin* plugin)
{
    std::lock_guard lock(m_mutex);
    // Matches by address, so another plug-in of the same name is kept.
    std::erase_if(m_plugins, [plugin](const std::shared_ptr<KRPlugin>& p) { return p.get() == plugin; });
}

std::vector<std::shared_ptr<KRPlugin>> KRUnitRegistry::plugins() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy of the vector; the plug-ins themselves are shared with the caller.
    return m_plugins;
}

std::shared_ptr<KRPlugin> KRUnitRegistry::pluginForName(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& plugin : m_plugins)
        if (plugin->name() == name)
            return plugin;
    return nullptr;
}

bool KRUnitRegistry::addEffectWithPlugin(
    const std::shared_ptr<KRPlugin>& plugin, const std::string& name, const Value::Dictionary* parameters)
{
    // The name check and the later addEffect are separate lock sections; if another thread adds
    // the name in between, addEffect answers false.
    if (!plugin || effectForName(name))
        return false;
    // The plug-in runs outside the registry lock: making a unit may take a while. The
    // unit is made only to learn its settings; the graphs make their own.
    std::shared_ptr<VNAudioUnit> unit
        = parameters ? plugin->newInstanceWithParameters(*parameters) : plugin->newInstance();
    if (!unit)
        return false;
    KRUnitInfo info;
    info.values = { { "Name", Value(name) }, { "Title", Value(plugin->title()) } };
    info.plugin = plugin;
    // What is stored is the plug-in's reading of the throwaway unit, not the dictionary passed in.
    info.parameters = plugin->parametersOfInstance(unit.get());
    return addEffect(std::move(info), name);
}
