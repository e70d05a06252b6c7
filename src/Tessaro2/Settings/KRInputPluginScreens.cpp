/*
 * Maps an input plug-in to its configuration screen by comparing the plug-in's name with the radio
 * and inter-app names; any other plug-in yields null, and only a screen that was made gets the
 * plug-in's title.
 */
#include "KRInputPluginScreens.h"

#include "ABInstanceConfigurationViewController.h"
#include "SCRadioGenresViewController.h"

#include "KRInputPlugins.h"
#include "KRPlugin.h"

VNViewController* inputConfigurationViewController(KRModel& model, KRPlugin& plugin, const std::string& name)
{
    VNViewController* screen = nullptr;
    if (plugin.name() == KRInputPlugins::kRadioInput)
        screen = SCRadioGenresViewController::controllerWithInstance(model, name);
    else if (plugin.name() == KRInputPlugins::kInterAppInput)
        screen = new ABInstanceConfigurationViewController(model, name);
    if (screen)
        screen->setTitle(QString::fromStdString(plugin.title()));
    return screen;
}
