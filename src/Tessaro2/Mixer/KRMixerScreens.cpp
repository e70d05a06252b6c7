#include "KRScreenRegistry.h"

#include "KRBusesViewController.h"
#include "KREffectController.h"
#include "KRMixerViewController.h"

#include "KRModel.h"
#include "VNPopoverController.h"

#include <QWidget>

// The mixer is embedded by the root window; the effect panels open in popovers from the
// root's effect buttons; the list of buses is pushed by the settings. The routing
// screens open from the strips themselves.
void registerMixerScreens(KRScreenRegistry& registry)
{
    registry.setControllerFactory(KRScreenName::Buses,
                                  [](KRModel& model) { return KRBusesViewController::controller(model); });
    registry.setEmbeddedFactory(KRScreenName::Mixer, [](QWidget* parent) {
        auto* mixer = KRMixerViewController::controller(KRModel::sharedModel());
        QWidget* view = mixer->view();
        view->setParent(parent);
        // The mixer lives exactly as long as the view the root window holds.
        QObject::connect(view, &QObject::destroyed, [mixer] { delete mixer; });
        return view;
    });
    registry.setPresenter(KRScreenName::EffectPanel, [](const KRScreenContext& context) {
        if (context.name != "vornak_delay" && context.name != "vornak_reverb")
            return;
        auto* panel = new KREffectPanelViewController(KRModel::sharedModel(), context.name);
        panel->bind();
        panel->setContentSizeForViewInPopover(panel->view()->size());
        auto popover = VNPopoverController::create(panel);
        popover->setPopoverContentSize(panel->view()->size());
        if (context.anchor)
            popover->presentPopoverFromView(context.anchor, VNPopoverController::ArrowAny, true);
    });
}
