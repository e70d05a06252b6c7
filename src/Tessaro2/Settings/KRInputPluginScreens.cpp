#include "KRInputPluginScreens.h"

#include "ABInstanceConfigurationViewController.h"
#include "SCRadioGenresViewController.h"

#include "ABPlugin.h"
#include "KRPlugin.h"
#include "SCRadioInput.h"

VNViewController* inputConfigurationViewController(KRModel& model, KRPlugin& plugin, const std::string& name)
{
    VNViewController* screen = nullptr;
    if (dynamic_cast<SCRadioInputPlugin*>(&plugin))
        screen = SCRadioGenresViewController::controllerWithInstance(model, name);
    else if (dynamic_cast<ABPlugin*>(&plugin))
        screen = new ABInstanceConfigurationViewController(model, name);
    if (screen)
        screen->setTitle(QString::fromStdString(plugin.title()));
    return screen;
}
