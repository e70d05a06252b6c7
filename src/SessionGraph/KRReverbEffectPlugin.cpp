/*
 * Makes room reverb units and moves their parameters to and from dictionaries keyed by kKeys,
 * matching each key to the parameter of the same index. Reading returns an empty dictionary, and
 * setting returns false, when the unit is not a VN3DReverbAudioUnit.
 */
#include "KRReverbEffectPlugin.h"

#include "VN3DReverbAudioUnit.h"

std::shared_ptr<VNAudioUnit> KRReverbEffectPlugin::newInstance() { return std::make_shared<VN3DReverbAudioUnit>(); }

std::shared_ptr<VNAudioUnit> KRReverbEffectPlugin::newInstanceWithParameters(const Value::Dictionary& parameters)
{
    auto unit = newInstance();
    return setParameters(parameters, unit.get()) ? unit : nullptr;
}

Value::Dictionary KRReverbEffectPlugin::parametersOfInstance(VNAudioUnit* instance)
{
    auto* reverb = dynamic_cast<VN3DReverbAudioUnit*>(instance);
    if (!reverb)
        return {};
    Value::Dictionary result;
    for (uint32_t index = 0; index < VN3DReverbAudioUnit::kParameterCount; ++index)
        result[kKeys[index]] = double(reverb->parameterValue(index));
    return result;
}

bool KRReverbEffectPlugin::setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance)
{
    auto* reverb = dynamic_cast<VN3DReverbAudioUnit*>(instance);
    if (!reverb)
        return false;
    for (uint32_t index = 0; index < VN3DReverbAudioUnit::kParameterCount; ++index)
        if (auto found = parameters.find(kKeys[index]); found != parameters.end())
            reverb->setParameter(index, found->second.floatValue());
    return true;
}
