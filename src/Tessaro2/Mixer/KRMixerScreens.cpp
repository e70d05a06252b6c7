#include "KRScreenRegistry.h"

#include "KRBusesViewController.h"
#include "KREffectController.h"
#include "KRMixerViewController.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRWaveViewController.h"
#include "VNPopoverController.h"

#include <QWidget>

// The mixer is the root window's second editor; the effect panels open in popovers from
// the root's effect buttons; the list of buses is pushed by the settings. The routing
// screens open from the strips themselves.
void registerMixerScreens(KRScreenRegistry& registry, KRModel& model)
{
    registry.setControllerFactory(
        KRScreenName::Buses, [](KRModel& given) { return KRBusesViewController::controller(given); });
    registry.setControllerFactory(
        KRScreenName::Mixer, [](KRModel& given) { return KRMixerViewController::controller(given); });
    // The timeline shows the strip of its selected track or bus beside its lanes.
    KRWaveViewController::stripFactory() = [](KRModel& given, const std::shared_ptr<KRSoundBus>& bus) {
        return static_cast<VNViewController*>(KRMixerViewController::stripForBus(given, bus));
    };
    registry.setPresenter(KRScreenName::EffectPanel, [&model](const KRScreenContext& context) {
        if (context.name != "vornak_delay" && context.name != "vornak_reverb")
            return;
        auto* panel = new KREffectPanelViewController(model, context.name);
        panel->bind();
        panel->setContentSizeForViewInPopover(panel->view()->size());
        auto popover = VNPopoverController::create(panel);
        popover->setPopoverContentSize(panel->view()->size());
        if (context.anchor)
            popover->presentPopoverFromView(context.anchor, VNPopoverController::ArrowAny, true);
    });
}
