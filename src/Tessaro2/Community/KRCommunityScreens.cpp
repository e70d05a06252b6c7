#include "KRScreenRegistry.h"

#include "CSMainViewController.h"
#include "VNFormSheet.h"

#include <QPointer>
#include <QScreen>

// The community opens in a dialog over the root screen and closes itself with Done
// (Escape, or the dialog's close button). It is a hub, not a form: it covers the window
// it opens over, rather than taking the size of the first list it shows.
void registerCommunityScreens(KRScreenRegistry& registry, KRModel& model)
{
    registry.setPresenter(KRScreenName::Community, [&model](const KRScreenContext&) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root)
            return;
        auto* community = new CSMainViewController(CSMainViewController::defaultEnvironment(model));
        QPointer<CSMainViewController> screen(community);
        auto done = [screen] {
            if (screen)
                screen->doneAction()->trigger();
        };
        VNFormSheet* sheet = VNFormSheet::present(root->topMostController(), community, { {}, done });
        QWidget* covered = root->view()->window();
        if (!sheet || !covered)
            return;
        QRect frame = covered->geometry();
        if (const QScreen* screenShown = covered->screen())
            frame = frame.intersected(screenShown->availableGeometry());
        // A form sheet's size is fixed to what it holds; this one covers the window instead.
        sheet->setFixedSize(frame.size());
        sheet->move(frame.topLeft());
    });
}
