#pragma once

// A model for session-storage tests: plug-ins standing in for the delay, the reverb and
// the instrument, whose units keep their parameters (and the delay its tempo), and the
// two global effects "vornak_reverb" and "vornak_delay" the application adds at launch.

#include "AtomicFile.h"
#include "KRModel.h"
#include "KRPlugin.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "VNAudioUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace SessionFixtures {

class FakeUnit : public VNAudioUnit {
public:
    Value::Dictionary parameters;
    float tempo = 0;
};

class FakePlugin : public KRPlugin {
public:
    FakePlugin(std::string name, KRPluginType type)
        : m_name(std::move(name))
        , m_type(type)
    {
    }
    std::shared_ptr<VNAudioUnit> newInstance() override { return std::make_shared<FakeUnit>(); }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override
    {
        auto unit = std::make_shared<FakeUnit>();
        unit->parameters = parameters;
        return unit;
    }
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override
    {
        return static_cast<FakeUnit*>(instance)->parameters;
    }
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance) override
    {
        for (const auto& [key, value] : parameters)
            static_cast<FakeUnit*>(instance)->parameters[key] = value;
        return true;
    }
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance, float tempo) override
    {
        static_cast<FakeUnit*>(instance)->tempo = tempo;
        return setParameters(parameters, instance);
    }
    std::string name() const override { return m_name; }
    std::string titleKey() const override { return m_name; }
    KRPluginType type() const override { return m_type; }

private:
    std::string m_name;
    KRPluginType m_type;
};

// A model of its own with the plug-ins and the two global effects.
struct TestModel {
    NotificationCenter center;
    KRModel model { TestSupport::home() / "no-such-list.plist", center, MainRunLoop::main() };

    TestModel()
    {
        model.registerPlugin(std::make_shared<FakePlugin>("vornak_delay", KRPluginTypeEffect));
        model.registerPlugin(std::make_shared<FakePlugin>("vornak_reverb", KRPluginTypeEffect));
        model.registerPlugin(std::make_shared<FakePlugin>("drumlet_instrument", KRPluginTypeInstrument));
        Value::Dictionary delay { { "Feedback", 0.5 }, { "Time", 0.25 } };
        model.addEffectWithPlugin(model.pluginForName("vornak_delay"), "vornak_delay", &delay);
        Value::Dictionary reverb { { "Room", 0.75 } };
        model.addEffectWithPlugin(model.pluginForName("vornak_reverb"), "vornak_reverb", &reverb);
    }

    // The settings the registry keeps for an effect.
    Value::Dictionary parameters(const std::string& effect) const { return model.effectForName(effect)->parameters; }
};

inline std::string contents(const std::filesystem::path& file)
{
    std::string text;
    readWholeFile(file, text);
    return text;
}

// Every regular file of a folder (not recursing) with its bytes.
inline std::map<std::string, std::string> folderContents(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = contents(entry.path());
    return files;
}

} // namespace SessionFixtures
