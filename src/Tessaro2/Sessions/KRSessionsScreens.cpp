#include "KRScreenRegistry.h"

#include "KRCurrentSessionViewController.h"
#include "KRImportViewController.h"
#include "KRModel.h"
#include "KRNewSessionViewController.h"
#include "KRSessionActions.h"
#include "KRSessionController.h"
#include "SessionMenuViewController.h"
#include "VNNavigationPopoverController.h"

#include <QWidget>

namespace {

// Menus open in a navigation popover pointing at the control they open from.
void presentMenu(VNViewController* menu, const KRScreenContext& context)
{
    auto popover = VNNavigationPopoverController::create(menu);
    if (context.anchor) {
        popover->presentPopoverFromView(context.anchor, VNPopoverController::ArrowAny, true);
    } else if (VNViewController* root = VNViewController::rootViewController()) {
        const QRect area = root->view()->rect();
        popover->presentPopoverFromRect(
            QRectF(area.center(), QSizeF(1, 1)), root->view(), VNPopoverController::ArrowAny, true);
    }
}

// The session commands of the window the menu opens from (its anchor's, else the root
// screen's).
KRSessionActions* actionsFor(const KRScreenContext& context)
{
    if (context.anchor)
        return KRSessionActions::of(context.anchor);
    VNViewController* root = VNViewController::rootViewController();
    return root && root->isViewLoaded() ? KRSessionActions::of(root->view()) : nullptr;
}

} // namespace

void registerSessionsScreens(KRScreenRegistry& registry, KRModel& model)
{
    // Each window gets its own set, made with the window and owned by it.
    registry.setCommandInstaller("sessions", [&model](QWidget* window) {
        KRSessionActions* actions = KRSessionActions::of(window);
        if (!actions)
            actions = new KRSessionActions(model, window);
        actions->installIn(window);
    });
    registry.setPresenter(KRScreenName::SessionMenu, [&model](const KRScreenContext& context) {
        presentMenu(new SessionMenuViewController(model, actionsFor(context)), context);
    });
    registry.setPresenter(KRScreenName::AddMenu,
        [&model](const KRScreenContext& context) { presentMenu(new KRImportViewController(model), context); });
    registry.setPresenter(KRScreenName::NewSession, [&model](const KRScreenContext&) {
        // The first launch's form has no session behind it: the window takes no input until it
        // is filled in, and closing either of them quits.
        const bool first = model.isFirstSession();
        KRSessionController::presentFormSheet(new KRNewSessionViewController(model), first);
    });
    registry.setControllerFactory(
        KRScreenName::CurrentSession, [](KRModel& given) { return new KRCurrentSessionViewController(given); });
}
