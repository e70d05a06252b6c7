/*
 * Drives the share command end to end against a bare root view controller: the action is enabled
 * only once export screens are registered, and triggering it presents the "Share Song" sheet.
 * Alerts are captured by RecordedAlerts instead of being shown, so the test answers each one by
 * button index and watches for the "sharingOverlay" widget under the root view. The test swaps in
 * its own root and clears the current session first, and restores the previous root and clears the
 * registry at the end, because the registry and model are shared.
 */
#include "AppTestSupport.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSessionActions.h"
#include "VNAlertView.h"
#include "VNViewController.h"

#include <QAction>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The alerts and sheets shown, answered by the test.
class RecordedAlerts {
public:
    // Routes every alert that would be presented into `shown`, so nothing appears on screen and
    // the test can answer each alert itself.
    RecordedAlerts()
    {
        VNAlertView::setPresenter([this](VNAlertView* alert) { shown.push_back(alert); });
    }
    // Resets the presenter so later alerts do not call into this destroyed object through the
    // captured `this`.
    ~RecordedAlerts() { VNAlertView::setPresenter(nullptr); }
    // Collects the button titles in index order, so a list position matches the index passed to
    // dismissWithClickedButtonIndex.
    QStringList titles(const VNAlertView* alert) const
    {
        QStringList out;
        for (int i = 0; i < alert->numberOfButtons(); ++i)
            out.append(alert->buttonTitleAtIndex(i));
        return out;
    }
    // QPointer entries become null once an alert is deleted, which lets the cleanup loop skip
    // alerts that are already gone.
    std::vector<QPointer<VNAlertView>> shown;
};

// Searches the whole view tree under the root by object name, so nullptr means no sharing overlay
// exists anywhere in it.
QWidget* overlayOver(VNViewController& root) { return root.view()->findChild<QWidget*>("sharingOverlay"); }

} // namespace

TEST(KRShareScreen, TheShareActionOpensTheSheetAndAChosenFlowRunsInAnOverlayThatGoesAwayWithItsEnd)
{
    AppTest::ensureApplication();
    KRScreenRegistry& registry = KRScreenRegistry::shared();
    // The registry is a process-wide singleton, so it is emptied first to make the disabled state
    // below depend only on this test.
    registry.clear();
    KRSessionActions actions(KRModel::sharedModel());
    QAction* share = actions.share();
    actions.updateEnabledStates();
    EXPECT_FALSE(share->isEnabled()) << "no screen, no share";

    // Registering the export screens provides a Share screen, and updateEnabledStates re-reads
    // that before the action is checked again.
    registerExportScreens(registry, KRModel::sharedModel());
    actions.updateEnabledStates();
    ASSERT_TRUE(share->isEnabled());
    EXPECT_EQ(share->toolTip(), "Share the session");

    VNViewController root;
    root.view()->resize(800, 500);
    VNViewController* previousRoot = VNViewController::rootViewController();
    // The previous root is kept so it can be restored at the end, since the overlay is expected
    // under whichever root is current.
    VNViewController::setRootViewController(&root);
    // Without a current session, the Share Project flow has nothing to share and fails in a
    // predictable way.
    KRModel::sharedModel().setCurrentSession(nullptr);
    RecordedAlerts alerts;

    // Cancel in the sheet: no overlay.
    share->trigger();
    // Triggering the action presents exactly one alert, the sheet, and nothing else.
    ASSERT_EQ(alerts.shown.size(), 1u);
    VNAlertView* sheet = alerts.shown[0];
    EXPECT_EQ(sheet->title(), "Share Song");
    EXPECT_EQ(alerts.titles(sheet),
        (QStringList { "Share on Facebook", "Share on Youtube", "Share on SoundCloud", "Share in a Message",
            "Share Project", "Send to Production Service...", "Cancel" }));
    sheet->dismissWithClickedButtonIndex(sheet->cancelButtonIndex());
    EXPECT_EQ(overlayOver(root), nullptr);

    // Share Project with no session to share: the overlay comes, the flow fails, the
    // overlay goes and "Sharing failed" says why.
    share->trigger();
    ASSERT_EQ(alerts.shown.size(), 2u);
    // Index 4 is "Share Project" in the title list above (0 Facebook, 1 Youtube, 2 SoundCloud, 3
    // Message).
    alerts.shown[1]->dismissWithClickedButtonIndex(4);
    // The failure alert arrives asynchronously, so events are pumped until a third alert is
    // recorded.
    ASSERT_TRUE(AppTest::pumpUntil([&] { return alerts.shown.size() == 3; }, 10));
    EXPECT_EQ(alerts.shown[2]->title(), "Sharing failed");
    EXPECT_EQ(alerts.shown[2]->message(), "There is no session to share");
    EXPECT_TRUE(AppTest::pumpUntil([&] { return overlayOver(root) == nullptr; }));
    EXPECT_EQ(overlayOver(root), nullptr);

    // A flow named by the context skips the sheet; the producer flow asks first, and
    // its Cancel creates no overlay.
    registry.present(KRScreenName::Share, KRScreenContext { nullptr, nullptr, "producer" });
    ASSERT_EQ(alerts.shown.size(), 4u);
    EXPECT_EQ(alerts.shown[3]->title(), "Send!");
    EXPECT_NE(alerts.shown[3]->message().indexOf("$250 USD"), -1);
    // Button 0 of this confirmation is taken as its Cancel, so the flow must stop before it
    // creates an overlay or another alert.
    alerts.shown[3]->dismissWithClickedButtonIndex(0);
    EXPECT_EQ(overlayOver(root), nullptr);
    EXPECT_EQ(alerts.shown.size(), 4u);

    // Answers every alert that is still alive so that none outlives the test, then pumps briefly
    // to let their dismissal finish.
    for (auto& alert : alerts.shown)
        if (alert)
            alert->dismissWithClickedButtonIndex(0);
    AppTest::pumpUntil([] { return false; }, 0.2);
    VNViewController::setRootViewController(previousRoot);
    registry.clear();
}
