/*
 * Registers the delay, reverb and Drumlet plug-ins, then the two global effects, each only if its
 * name is not yet registered.
 */
#include "KRBuiltInComponents.h"

#include "DLMIDIPlugin.h"
#include "KRDelayEffectPlugin.h"
#include "KRReverbEffectPlugin.h"
#include "KRUnitRegistry.h"
#include "Log.h"

void KRRegisterBuiltInComponents(KRUnitRegistry& registry)
{
    if (!registry.pluginForName("vornak_delay"))
        registry.registerPlugin(KRDelayEffectPlugin::plugin());
    if (!registry.pluginForName("vornak_reverb"))
        registry.registerPlugin(KRReverbEffectPlugin::plugin());
    if (!registry.pluginForName("dlmidi"))
        registry.registerPlugin(DLMIDIPlugin::plugin());
    // An effect whose plug-in is missing or cannot be added is logged and skipped, and the rest of
    // registration goes on.
    for (const char* name : { "vornak_delay", "vornak_reverb" })
        if (!registry.effectForName(name))
            if (auto plugin = registry.pluginForName(name); !plugin || !registry.addEffectWithPlugin(plugin, name))
                logLine("The global effect %s could not be made", name);
}
