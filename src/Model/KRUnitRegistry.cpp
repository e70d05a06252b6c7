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

void KRUnitRegistry::fillRegistry(const Value& propertyList, const char* arrayKey, std::map<std::string, KRUnitInfo>& registry)
{
    for (const Value& element : propertyList[arrayKey].array()) {
        if (!element.isDictionary())
            continue;
        const std::string className = element["AudioUnitClass"].stringValue();
        std::shared_ptr<VNAudioUnit> unit = VNAudioUnitRegistry::shared().makeUnit(className);
        if (!unit)
            continue; // logged by the unit registry
        KRUnitInfo info;
        info.values = element.dictionary();
        info.values.erase("AudioUnitClass");
        info.audioUnit = std::move(unit);
        // A later element of the same name replaces an earlier one.
        registry.insert_or_assign(info.name(), std::move(info));
    }
}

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
    return m_effects.try_emplace(name, std::move(info)).second;
}

void KRUnitRegistry::removeEffectForName(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_effects.find(std::string(name)); it != m_effects.end())
        m_effects.erase(it);
}

bool KRUnitRegistry::registerPlugin(std::shared_ptr<KRPlugin> plugin)
{
    if (!plugin)
        return false;
    const std::string name = plugin->name();
    std::lock_guard lock(m_mutex);
    for (const auto& registered : m_plugins)
        if (registered->name() == name)
            return false;
    m_plugins.push_back(std::move(plugin));
    return true;
}

void KRUnitRegistry::unregisterPlugin(const KRPlugin* plugin)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_plugins, [plugin](const std::shared_ptr<KRPlugin>& p) { return p.get() == plugin; });
}

std::vector<std::shared_ptr<KRPlugin>> KRUnitRegistry::plugins() const
{
    std::lock_guard lock(m_mutex);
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
    if (!plugin || effectForName(name))
        return false;
    // The plug-in runs outside the registry lock: making a unit may take a while.
    std::shared_ptr<VNAudioUnit> unit
        = parameters ? plugin->newInstanceWithParameters(*parameters) : plugin->newInstance();
    if (!unit)
        return false;
    KRUnitInfo info;
    info.values = { { "Name", Value(name) }, { "Title", Value(plugin->title()) } };
    info.audioUnit = std::move(unit);
    info.plugin = plugin;
    return addEffect(std::move(info), name);
}
