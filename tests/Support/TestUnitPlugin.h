#pragma once

// A plug-in for tests: makes its units with a function and remembers them, so that a
// test reaches the unit a graph made of the registry entry (graphs make their own).

#include "KRPlugin.h"
#include "KRUnitRegistry.h"
#include "VNAudioUnit.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TestUnitPlugin : public KRPlugin {
public:
    using Make = std::function<std::shared_ptr<VNAudioUnit>()>;
    explicit TestUnitPlugin(Make make, std::string name = "test-unit", KRPluginType type = KRPluginTypeEffect)
        : m_make(std::move(make))
        , m_name(std::move(name))
        , m_type(type)
    {
    }
    std::shared_ptr<VNAudioUnit> newInstance() override
    {
        std::shared_ptr<VNAudioUnit> unit = m_make();
        if (unit)
            m_made.push_back(unit);
        return unit;
    }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary&) override { return newInstance(); }
    Value::Dictionary parametersOfInstance(VNAudioUnit*) override { return {}; }
    std::string name() const override { return m_name; }
    std::string titleKey() const override { return m_name; }
    KRPluginType type() const override { return m_type; }

    // How many units it made.
    size_t made() const { return m_made.size(); }
    // The newest unit it made that still lives, as T; null when none.
    template <typename T = VNAudioUnit> std::shared_ptr<T> latest() const
    {
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
            if (auto unit = it->lock())
                return std::dynamic_pointer_cast<T>(unit);
        return nullptr;
    }

private:
    Make m_make;
    std::string m_name;
    KRPluginType m_type;
    std::vector<std::weak_ptr<VNAudioUnit>> m_made;
};

// A registry entry `name` whose units `plugin` makes.
inline KRUnitInfo testUnitInfo(const std::string& name, std::shared_ptr<KRPlugin> plugin)
{
    KRUnitInfo info;
    info.values = { { "Name", Value(name) }, { "Title", Value(name) } };
    info.plugin = std::move(plugin);
    return info;
}
