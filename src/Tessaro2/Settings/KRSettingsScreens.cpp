/*
 * Registers the presenters the screen registry calls for the session settings and for a track's
 * input selection; each wraps its screen in a navigation popover. The model is captured by
 * reference, so it must outlive the registered presenters. The input plugins are registered with
 * the model before either presenter.
 */
#include "KRScreenRegistry.h"

#include "KRInputSelectionViewController.h"
#include "KRSessionSettingsViewController.h"
#include "KRSettingsNavigation.h"

#include "KRInputPlugins.h"
#include "KRModel.h"
#include "KRSoundTrack.h"
#include "Localization.h"
#include "VNNavigationPopoverController.h"

#include <QWidget>

namespace {

void presentInPopover(VNViewController* screen, const KRScreenContext& context)
{
    auto popover = VNNavigationPopoverController::create(screen);
    popover->setPopoverContentSize(screen->contentSizeForViewInPopover());
    // An anchor view comes first; without one the popover points at a 1x1 rectangle at the centre
    // of the root view, and with no root view nothing is presented.
    if (context.anchor) {
        popover->presentPopoverFromView(context.anchor, VNPopoverController::ArrowAny, true);
    } else if (VNViewController* root = VNViewController::rootViewController()) {
        const QRect area = root->view()->rect();
        popover->presentPopoverFromRect(
            QRectF(area.center(), QSizeF(1, 1)), root->view(), VNPopoverController::ArrowAny, true);
    }
}

void presentInputSelection(KRModel& model, const KRScreenContext& context)
{
    // Only a sound track has inputs to choose; any other bus, or none, shows nothing.
    auto track = std::dynamic_pointer_cast<KRSoundTrack>(context.bus);
    if (!track)
        return;
    auto* screen = KRInputSelectionViewController::controllerWithTrack(
        model, track, [](KRInputSelectionViewController* selection, const std::optional<std::string>&) {
            dismissSettingsPopover(selection);
        });
    screen->setTitle(QString::fromStdString(localized("Inputs")));
    screen->setAnchor(context.anchor);
    presentInPopover(screen, context);
}

} // namespace

// The session settings open from the root screen's settings button; a track's inputs
// from its strip. The radio and inter-app inputs are offered to audio tracks because
// their configuration screens live here.
void registerSettingsScreens(KRScreenRegistry& registry, KRModel& model)
{
    KRInputPlugins::registerWith(model);
    registry.setPresenter(KRScreenName::SessionSettings, [&model](const KRScreenContext& context) {
        presentInPopover(KRSessionSettingsViewController::controller(model), context);
    });
    registry.setPresenter(KRScreenName::InputSelection,
        [&model](const KRScreenContext& context) { presentInputSelection(model, context); });
}
