#include "AppTestSupport.h"

#include "ModalProgressView.h"
#include "UserInterfaceHooks.h"
#include "VNAlertView.h"
#include "VNInterfaceHooks.h"
#include "VNViewController.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The core's hooks as the application installs them: alerts reach the test, not
// the screen.
class InterfaceHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::ensureApplication();
        VNAlertView::setPresenter([this](VNAlertView* alert) { presented.push_back(alert); });
        VNInterfaceHooks::install();
    }
    void TearDown() override
    {
        VNInterfaceHooks::uninstall();
        VNAlertView::setPresenter({});
        if (auto* progress = ModalProgressView::currentInstance())
            progress->dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::vector<VNAlertView*> presented;
};

TEST_F(InterfaceHooksTest, TheCoreShowsErrorsAsAlerts)
{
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
    UserInterfaceHooks::showProgress("Optimizing...");
    ModalProgressView* shown = ModalProgressView::currentInstance();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->parentWidget(), root.view());
    EXPECT_EQ(shown->textLabel()->text(), "Optimizing...");
    UserInterfaceHooks::hideProgress();
    EXPECT_EQ(ModalProgressView::currentInstance(), nullptr);
    UserInterfaceHooks::hideProgress(); // nothing shown: nothing happens
    VNViewController::setRootViewController(nullptr);
}

} // namespace
