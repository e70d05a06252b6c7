#include "KRExportViewController.h"
#include "KRScreenRegistry.h"
#include "VNFormSheet.h"
#include "VNNavigationController.h"

#include "VNSharingViewController.h"
#include <QPointer>

// The export form opens in a dialog over the root screen, in a navigation stack of its
// own, which its choice lists are pushed onto; Return exports and Escape cancels. Share opens the "Share Song" sheet,
// or runs the flow that context.name names ("facebook", "youtube", "soundcloud", "message", "package", "producer"), in
// an overlay over the root screen.
void registerExportScreens(KRScreenRegistry& registry, KRModel& model)
{
    registry.setPresenter(KRScreenName::Export, [&model](const KRScreenContext&) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root)
            return;
        KRExportViewController* form
            = KRExportViewController::controller(KRExportViewController::defaultEnvironment(model));
        auto* navigation = new VNNavigationController(form);
        form->setNavigationController(navigation);
        QObject::connect(form, &KRExportViewController::dismissRequested, navigation,
            [navigation] { navigation->dismissViewController(true); });
        QPointer<KRExportViewController> screen(form);
        VNFormSheet::present(root->topMostController(), navigation,
            { [screen] {
                 if (screen && screen->exportAction()->isEnabled())
                     screen->exportAction()->trigger();
             },
                [screen] {
                    if (screen)
                        screen->cancel();
                } });
    });
    registry.setPresenter(KRScreenName::Share, [&model](const KRScreenContext& context) {
        VNSharingViewController::presentShare(model, context.name, context.anchor);
    });
}
