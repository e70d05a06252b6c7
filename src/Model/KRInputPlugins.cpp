/*
 * Registers the radio and inter-app input plug-ins with the model, and passes the inter-app
 * screens' questions on to the inter-app plug-in.
 */
#include "KRInputPlugins.h"

#include "ABPlugin.h"
#include "KRModel.h"
#include "SCRadioInput.h"

void KRInputPlugins::registerWith(KRModel& model)
{
    const std::shared_ptr<KRPlugin> plugins[] = { SCRadioInputPlugin::plugin(), ABPlugin::plugin() };
    for (const auto& plugin : plugins)
        if (!model.pluginForName(plugin->name()))
            model.registerPlugin(plugin);
}

std::vector<ABSource> KRInputPlugins::interAppSources() { return ABPlugin::plugin()->sources(); }

bool KRInputPlugins::isInterAppSourceFree(const KRModel& model, std::string_view input, const std::string& source)
{
    const ABPluginInstance* bound = ABPlugin::plugin()->pluginInstanceForSourceName(source);
    // Free when no instance holds the source, or when the holder is the running unit named `input`
    // itself.
    return !bound || bound == model.runningUnitNamed(input).get();
}
