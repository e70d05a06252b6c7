#pragma once

// The settings screens' tests: the mixer tests' model (bundle inputs "mic" and
// "output", a current session, a fake main-loop clock) and plug-ins that stand in for an
// input plug-in and an instrument, one of them able to refuse making an instance.

#include "../Mixer/MixerFixture.h"

#include "KRPlugin.h"
#include "VNAudioUnit.h"

class StandInPlugin : public KRPlugin {
public:
    StandInPlugin(std::string name, KRPluginType type)
        : m_name(std::move(name))
        , m_type(type)
    {
    }
    std::shared_ptr<VNAudioUnit> newInstance() override
    {
        ++instancesMade;
        return refuses ? nullptr : std::make_shared<VNAudioUnit>();
    }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary&) override { return newInstance(); }
    Value::Dictionary parametersOfInstance(VNAudioUnit*) override { return {}; }
    std::string name() const override { return m_name; }
    std::string titleKey() const override { return m_name + " title"; }
    KRPluginType type() const override { return m_type; }

    bool refuses = false;
    int instancesMade = 0;

private:
    std::string m_name;
    KRPluginType m_type;
};

class SettingsFixture : public MixerFixture { };
