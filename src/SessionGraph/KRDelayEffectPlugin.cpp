#include "KRDelayEffectPlugin.h"

#include "VNDelayAudioUnit.h"

#include <algorithm>
#include <cmath>

namespace {

// The delay times the panel can set, seconds; a session file's value is held to them.
constexpr double kShortestDelay = 0.2;
constexpr double kLongestDelay = 2.0;
constexpr double kDefaultDelay = 1.0;

// A number from a dictionary, or `fallback` when absent or NaN (which the lenient
// reading would turn into 0; a NaN value is the one value unequal to itself).
double number(const Value::Dictionary& parameters, const char* key, double fallback, bool* present)
{
    auto found = parameters.find(key);
    *present = found != parameters.end();
    if (!*present || (found->second.isDouble() && found->second != found->second))
        return fallback;
    const double value = found->second.doubleValue();
    return std::isfinite(value) ? value : fallback;
}

} // namespace

std::shared_ptr<KRPlugin> KRDelayEffectPlugin::plugin() { return std::make_shared<KRDelayEffectPlugin>(nullptr); }

KRDelayEffectPlugin::KRDelayEffectPlugin(TempoSource tempo)
    : m_tempo(std::move(tempo))
{
}

std::shared_ptr<VNAudioUnit> KRDelayEffectPlugin::newInstance()
{
    auto unit = std::make_shared<VNDelayAudioUnit>();
    if (m_tempo)
        unit->setTempo(m_tempo());
    return unit;
}

std::shared_ptr<VNAudioUnit> KRDelayEffectPlugin::newInstanceWithParameters(const Value::Dictionary&)
{
    return newInstance();
}

Value::Dictionary KRDelayEffectPlugin::parametersOfInstance(VNAudioUnit* instance)
{
    auto* delay = dynamic_cast<VNDelayAudioUnit*>(instance);
    if (!delay)
        return {};
    return {
        { "Delay", delay->delay() },
        { "Feedback", delay->feedback() },
        { "Pan", delay->pan() },
        { "Gain", delay->gain() },
        { "reflections", int64_t(delay->reflections()) },
    };
}

bool KRDelayEffectPlugin::setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance)
{
    return setParameters(parameters, instance, 0.0f);
}

bool KRDelayEffectPlugin::setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance, float tempo)
{
    auto* delay = dynamic_cast<VNDelayAudioUnit*>(instance);
    if (!delay)
        return false;
    if (tempo != 0.0f)
        delay->setTempo(tempo);
    bool present = false;
    const double seconds = number(parameters, "Delay", kDefaultDelay, &present);
    if (present)
        delay->setDelay(std::clamp(seconds, kShortestDelay, kLongestDelay));
    // The setters hold gains and pan to 0..1 and take the default for NaN.
    const std::pair<const char*, void (VNDelayAudioUnit::*)(float)> levels[] = {
        { "Feedback", &VNDelayAudioUnit::setFeedback },
        { "Pan", &VNDelayAudioUnit::setPan },
        { "Gain", &VNDelayAudioUnit::setGain },
    };
    for (const auto& [key, setter] : levels) {
        const double value = number(parameters, key, std::nan(""), &present); // NaN: the setter's default
        if (present)
            (delay->*setter)(float(value));
    }
    const double reflections = number(parameters, "reflections", 1.0, &present);
    if (present)
        delay->setReflections(uint32_t(std::clamp(reflections, 1.0, double(VNDelayAudioUnit::kTapCount))));
    return true;
}
