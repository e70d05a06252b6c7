#include "KRScreenRegistry.h"

#include "CSMainViewController.h"
#include "VNFormSheet.h"

#include <QPointer>

// The community opens in a dialog over the root screen and closes itself with Done
// (Escape, or the dialog's close button).
void registerCommunityScreens(KRScreenRegistry& registry, KRModel& model)
{
    registry.setPresenter(KRScreenName::Community, [&model](const KRScreenContext&) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root)
            return;
        auto* community = new CSMainViewController(CSMainViewController::defaultEnvironment(model));
        QPointer<CSMainViewController> screen(community);
        VNFormSheet::present(root->topMostController(), community, { {}, [screen] {
                                                                        if (screen)
                                                                            screen->doneAction()->trigger();
                                                                    } });
    });
}
