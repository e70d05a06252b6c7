/*
 * Exercises the core's user-interface hooks as installed for this application: errors become
 * alerts, and progress requests become ModalProgressView overlays on the root view. Every
 * showProgress returns a handle, and hideProgress, updateProgress and trackProgress act only on
 * the overlay behind that handle. Several overlays can therefore stack, and each removes only
 * itself. The fixture captures alerts and, on teardown, uninstalls the hooks and dismisses any
 * overlay left over.
 */
#include "AppTestSupport.h"

#include "KRModel.h"
#include "ModalProgressView.h"
#include "UserInterfaceHooks.h"
#include "VNAlertView.h"
#include "VNInterfaceHooks.h"
#include "VNViewController.h"
#include "WorkProgress.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The core's hooks as the application installs them: alerts reach the test, not
// the screen.
class InterfaceHooksTest : public ::testing::Test {
protected:
    // The presenter is set before the hooks are installed, so any alert they raise is captured.
    void SetUp() override
    {
        AppTest::ensureApplication();
        VNAlertView::setPresenter([this](VNAlertView* alert) { presented.push_back(alert); });
        VNInterfaceHooks::install(KRModel::sharedModel());
    }
    void TearDown() override
    {
        VNInterfaceHooks::uninstall();
        VNAlertView::setPresenter({});
        // Dismisses overlays one at a time until none is current, so a failed test does not leave
        // a stack behind for the next one.
        while (auto* progress = ModalProgressView::currentInstance())
            progress->dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::vector<VNAlertView*> presented;
};

TEST_F(InterfaceHooksTest, TheCoreShowsErrorsAsAlerts)
{
    // The error's message becomes the alert's message, under a fixed "Processing Error" title.
    UserInterfaceHooks::showError(Error::posix(13, "Permission denied"));
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0]->title(), "Processing Error");
    EXPECT_EQ(presented[0]->message(), "Permission denied");
    presented[0]->dismissWithClickedButtonIndex(0);
}

TEST_F(InterfaceHooksTest, TheCoreShowsAndHidesTheProgressView)
{
    VNViewController root;
    root.view()->resize(500, 400);
    VNViewController::setRootViewController(&root);
    // The returned handle is the only way to reach this overlay again.
    const int saving = UserInterfaceHooks::showProgress("Optimizing...");
    ModalProgressView* shown = ModalProgressView::currentInstance();
    ASSERT_NE(shown, nullptr);
    // The overlay is placed in the current root's view, which is why a root is installed first.
    EXPECT_EQ(shown->parentWidget(), root.view());
    EXPECT_EQ(shown->textLabel()->text(), "Optimizing...");
    UserInterfaceHooks::hideProgress(saving);
    EXPECT_EQ(ModalProgressView::currentInstance(), nullptr);
    UserInterfaceHooks::hideProgress(saving); // nothing shown: nothing happens
    UserInterfaceHooks::updateProgress(saving, "Optimizing... 90%"); // late: stays hidden
    EXPECT_EQ(ModalProgressView::currentInstance(), nullptr);
    VNViewController::setRootViewController(nullptr);
}

// Two pieces of work at once, of the core and of a screen (a take's save during an
// export, an import during it): each ends taking only its own overlay away.
TEST_F(InterfaceHooksTest, WorkEndingTakesOnlyItsOwnProgressViewAway)
{
    VNViewController root;
    root.view()->resize(500, 400);
    VNViewController::setRootViewController(&root);
    // This overlay is presented directly, without the hooks, to stand for a screen's own work that
    // the hooks must leave alone.
    QPointer<ModalProgressView> render = ModalProgressView::progressView();
    render->textLabel()->setText("Rendering...");
    render->presentInRootViewController();
    const int saving = UserInterfaceHooks::showProgress("Optimizing...");
    const int importing = UserInterfaceHooks::showProgress("Importing Media...");
    UserInterfaceHooks::updateProgress(saving, "Optimizing... 50%");
    // Hiding the saving overlay leaves the one shown after it on top, even though saving was shown
    // earlier.
    UserInterfaceHooks::hideProgress(saving);
    // Overlays go away through deferred deletion, so that is flushed before asking which one is
    // current.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ModalProgressView* shown = ModalProgressView::currentInstance();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->textLabel()->text(), "Importing Media...");
    UserInterfaceHooks::hideProgress(importing);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The QPointer confirms that the screen's overlay was never deleted while the hooks' overlays
    // came and went.
    ASSERT_TRUE(render);
    EXPECT_EQ(ModalProgressView::currentInstance(), render.data());
    EXPECT_EQ(render->parentWidget(), root.view());
    EXPECT_EQ(render->textLabel()->text(), "Rendering...");
    render->dismiss();
    VNViewController::setRootViewController(nullptr);
}

// Work the core tracks shows its share done in a bar and can be stopped by Cancel or
// Escape: once, after which the overlay says it is stopping until the work hides it.
TEST_F(InterfaceHooksTest, TrackedWorkShowsHowFarItIsAndCancelsOnce)
{
    VNViewController root;
    root.view()->resize(500, 400);
    root.view()->show();
    VNViewController::setRootViewController(&root);
    // Runs the same scenario twice, once cancelling with the button and once with Escape.
    for (const bool byKey : { false, true }) {
        SCOPED_TRACE(byKey ? "Escape" : "Cancel");
        auto progress = std::make_shared<WorkProgress>();
        int cancels = 0;
        const int importing = UserInterfaceHooks::showProgress("Importing Media...");
        // The first callback reports the fraction done; the second is called when the user
        // cancels.
        UserInterfaceHooks::trackProgress(
            importing, [progress] { return progress->fraction(); },
            [&] {
                ++cancels;
                progress->cancel();
            });
        ModalProgressView* shown = ModalProgressView::currentInstance();
        ASSERT_NE(shown, nullptr);
        // Tracking reveals the progress bar and the Cancel button.
        EXPECT_FALSE(shown->progressBar()->isHidden());
        EXPECT_FALSE(shown->cancelButton()->isHidden());
        progress->setFraction(0.25);
        // The overlay is told to refresh by hand, so the value is read at once without waiting for
        // it to poll.
        shown->updateProgress();
        // A fraction of 0.25 shows as 250, so the bar runs on a scale where 1.0 would be 1000.
        EXPECT_EQ(shown->progressBar()->value(), 250);

        if (byKey)
            QTest::keyClick(shown, Qt::Key_Escape);
        else
            shown->cancelButton()->click();
        EXPECT_TRUE(progress->cancelled());
        EXPECT_FALSE(shown->cancelButton()->isEnabled());
        EXPECT_EQ(shown->textLabel()->text(), "Cancelling...");
        // A second Escape after cancelling must not call the cancel callback again; the counter
        // stays at 1.
        QTest::keyClick(shown, Qt::Key_Escape);
        EXPECT_EQ(cancels, 1);
        // The overlay stays, reading "Cancelling...", until the work hides it through its handle.
        UserInterfaceHooks::hideProgress(importing);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    VNViewController::setRootViewController(nullptr);
}

} // namespace
