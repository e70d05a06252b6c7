#include "KRBuiltInComponents.h"

#include "DLMIDIPlugin.h"
#include "KRDelayEffectPlugin.h"
#include "KRModel.h"
#include "KRReverbEffectPlugin.h"
#include "Log.h"

void KRRegisterBuiltInComponents(KRModel& model)
{
    if (!model.pluginForName("vornak_delay"))
        model.registerPlugin(KRDelayEffectPlugin::plugin());
    if (!model.pluginForName("vornak_reverb"))
        model.registerPlugin(KRReverbEffectPlugin::plugin());
    if (!model.pluginForName("dlmidi"))
        model.registerPlugin(DLMIDIPlugin::plugin());
    for (const char* name : { "vornak_delay", "vornak_reverb" })
        if (!model.effectForName(name))
            if (auto plugin = model.pluginForName(name); !plugin || !model.addEffectWithPlugin(plugin, name))
                logLine("The global effect %s could not be made", name);
}
