#include "KRExportViewController.h"
#include "KRScreenRegistry.h"
#include "VNNavigationController.h"

// The export form opens over the root screen in a navigation stack of its own, which
// its choice lists are pushed onto. The sharing overlay is not registered yet: the
// root window shows its control disabled.
void registerExportScreens(KRScreenRegistry& registry)
{
    registry.setPresenter(KRScreenName::Export, [](const KRScreenContext&) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root)
            return;
        KRExportViewController* form = KRExportViewController::controller();
        auto* navigation = new VNNavigationController(form);
        form->setNavigationController(navigation);
        QObject::connect(form, &KRExportViewController::dismissRequested, navigation,
            [navigation] { navigation->dismissViewController(true); });
        root->topMostController()->presentViewController(navigation, true);
    });
}
