/*
 * Registers the presenters of the metronome and instrument screens with the screen registry, and
 * shows each screen in a popover. A presenter builds the screen's controller and wraps it in a
 * popover sized to the screen's content size. The popover is anchored at the control in the
 * context, or at the centre of the root screen when none is given. The instrument screen opens
 * only for a sound track whose input names an effect with an instrument plugin; otherwise an error
 * alert is shown instead.
 */
#include "KRScreenRegistry.h"

#include "DLMIDIConfigurationViewController.h"
#include "KRMetronomeModelDelegate.h"
#include "KRModel.h"
#include "KRPlugin.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "MetronomeViewController.h"
#include "VNAccessibility.h"
#include "VNBlockAlertView.h"
#include "VNNavigationPopoverController.h"
#include "VNPopoverController.h"

#include <QCoreApplication>

namespace {

// The popover's anchor: the control it opened from, or the middle of the root screen.
void presentInPopover(const std::shared_ptr<VNPopoverController>& popover, QWidget* anchor)
{
    if (anchor) {
        popover->presentPopoverFromView(anchor, VNPopoverController::ArrowAny, true);
        return;
    }
    VNViewController* root = VNViewController::rootViewController();
    // With no anchor and no root screen there is nothing to attach the popover to, so nothing is
    // shown.
    if (!root)
        return;
    QWidget* host = root->view();
    popover->presentPopoverFromRect(
        QRectF(host->rect().center(), QSizeF(1, 1)), host, VNPopoverController::ArrowAny, true);
}

void presentMetronome(KRModel& model, const KRScreenContext& context)
{
    auto* screen = new MetronomeViewController(model);
    // The root screen hears the metronome screen's choices when it takes them itself.
    if (auto* root = dynamic_cast<MetronomeViewControllerDelegate*>(VNViewController::rootViewController())) {
        screen->setDelegate(root);
    } else {
        // Built on the first call only, so it stays bound to the model given then.
        static KRMetronomeModelDelegate fallback(model);
        screen->setDelegate(&fallback);
    }
    auto popover = VNPopoverController::create(screen);
    popover->setPopoverContentSize(screen->contentSizeForViewInPopover());
    presentInPopover(popover, context.anchor);
}

void presentInstrument(KRModel& model, const KRScreenContext& context)
{
    const auto track = std::dynamic_pointer_cast<KRSoundTrack>(context.bus);
    // No track, a track without an input, or an input naming no effect all leave the effect empty
    // and end in the error below.
    const auto effect = track && track->input() ? model.effectForName(*track->input()) : std::nullopt;
    if (!effect || !effect->plugin || effect->plugin->type() != KRPluginTypeInstrument) {
        logLine("Instrument screen: the track has no instrument as its input");
        VNBlockAlertView::showError(Error::cocoa(-1,
            QCoreApplication::translate("KRInstrumentScreens", "This track has no instrument to play.").toStdString()));
        return;
    }
    auto* screen = new DLMIDIConfigurationViewController(*track->input(), model);
    auto popover = VNNavigationPopoverController::create(screen);
    popover->setPopoverContentSize(screen->contentSizeForViewInPopover());
    presentInPopover(popover, context.anchor);
}

} // namespace

void registerInstrumentScreens(KRScreenRegistry& registry, KRModel& model)
{
    VNAccessibility::install();
    registry.setPresenter(
        KRScreenName::Metronome, [&model](const KRScreenContext& context) { presentMetronome(model, context); });
    registry.setPresenter(
        KRScreenName::Instrument, [&model](const KRScreenContext& context) { presentInstrument(model, context); });
}
