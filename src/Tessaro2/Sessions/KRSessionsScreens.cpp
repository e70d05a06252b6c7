#include "KRScreenRegistry.h"

#include "KRCurrentSessionViewController.h"
#include "KRImportViewController.h"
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

} // namespace

void registerSessionsScreens(KRScreenRegistry& registry, KRModel&)
{
    registry.setCommandInstaller("sessions", [](QWidget* window) { KRSessionActions::shared().installIn(window); });
    registry.setPresenter(KRScreenName::SessionMenu,
        [](const KRScreenContext& context) { presentMenu(new SessionMenuViewController, context); });
    registry.setPresenter(KRScreenName::AddMenu,
        [](const KRScreenContext& context) { presentMenu(new KRImportViewController, context); });
    registry.setPresenter(KRScreenName::NewSession,
        [](const KRScreenContext&) { KRSessionController::presentFormSheet(new KRNewSessionViewController); });
    registry.setControllerFactory(
        KRScreenName::CurrentSession, [](KRModel& model) { return new KRCurrentSessionViewController(model); });
}
