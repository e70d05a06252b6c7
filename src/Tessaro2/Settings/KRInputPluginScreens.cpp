#include "KRInputPluginScreens.h"

#include "ABInstanceConfigurationViewController.h"
#include "SCRadioGenresViewController.h"

#include "ABPlugin.h"
#include "KRPlugin.h"
#include "SCRadioInput.h"

VNViewController* inputConfigurationViewController(KRModel&, const KRPlugin& plugin,
                                                   const std::shared_ptr<VNAudioUnit>& instance)
{
    VNViewController* screen = nullptr;
    if (auto radio = std::dynamic_pointer_cast<SCRadioInputAudioUnit>(instance))
        screen = SCRadioGenresViewController::controllerWithInstance(radio);
    else if (auto source = std::dynamic_pointer_cast<ABPluginInstance>(instance))
        screen = new ABInstanceConfigurationViewController(source);
    if (screen)
        screen->setTitle(QString::fromStdString(plugin.title()));
    return screen;
}
