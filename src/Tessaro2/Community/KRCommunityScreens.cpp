#include "KRScreenRegistry.h"

#include "CSMainViewController.h"

// The community opens full-window over the root screen and closes itself with Done.
void registerCommunityScreens(KRScreenRegistry& registry)
{
    registry.setPresenter(KRScreenName::Community, [](const KRScreenContext&) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root)
            return;
        root->topMostController()->presentViewController(new CSMainViewController, true);
    });
}
