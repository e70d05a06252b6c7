#include "WidgetTestSupport.h"

#include "SlidingModalViewController.h"
#include "VNAnimation.h"
#include "VNPopoverController.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>

#include <stdexcept>
#include <string>

namespace {

// A content screen that records the appearance calls it gets.
class Content : public VNViewController {
public:
    std::string calls;
    void viewWillAppear(bool) override { calls += "willAppear "; }
    void viewDidAppear(bool) override { calls += "didAppear "; }
    void viewWillDisappear(bool) override { calls += "willDisappear "; }
    void viewDidDisappear(bool) override { calls += "didDisappear "; }
};

class PresenterTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        host.view()->resize(1024, 748);
    }
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    VNViewController host;
};

TEST_F(PresenterTest, SlidingPanelEndsRightAlignedFullHeightOrCentredAtItsOwnHeight)
{
    struct Case {
        unsigned mask;
        QRect end;
    };
    const Case cases[] = {
        { 0, QRect(704, 0, 320, 748) },
        { VNViewController::FlexibleWidth | VNViewController::FlexibleHeight, QRect(704, 174, 320, 400) },
        { VNViewController::FlexibleHeight, QRect(704, 174, 320, 400) },
        { VNViewController::FlexibleHeight | VNViewController::FlexibleTopMargin, QRect(704, 0, 320, 748) },
    };
    for (const auto& c : cases) {
        auto* slider = SlidingModalViewController::controller();
        slider->setPresentingViewController(&host);
        slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
        QPointer<Content> panel = new Content;
        panel->view()->resize(320, 400);
        panel->setAutoresizingMask(c.mask);
        slider->presentModalViewController(panel, false);
        EXPECT_EQ(slider->presentedViewController(), panel.data());
        EXPECT_EQ(panel->view()->geometry(), c.end);
        EXPECT_EQ(slider->view()->geometry(), host.view()->rect());
        EXPECT_EQ(host.topMostController(), &host);
        // The panel closes itself the platform's way: the slide-out, once.
        panel->dismissViewController(true);
        slider->dismiss();
        flushDeletes();
        EXPECT_TRUE(panel.isNull());
        EXPECT_TRUE(host.view()->children().isEmpty());
    }
}

TEST_F(PresenterTest, SlidingStartsBeyondTheRightEdgeAndRefusesOtherDirections)
{
    VNAnimation::setTimeScale(1);
    auto* slider = SlidingModalViewController::controller();
    slider->setPresentingViewController(&host);
    auto* panel = new Content;
    panel->view()->resize(320, 400);
    try {
        slider->presentModalViewController(panel, true);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Anything except the kSlidingDirectionLeft isn't supported yet");
    }
    EXPECT_FALSE(slider->isViewLoaded() && slider->view()->parentWidget()) << "nothing covered";
    slider->setSlidingDirection(3);
    slider->presentModalViewController(panel, true);
    EXPECT_EQ(panel->view()->geometry(), QRect(1024, 0, 320, 748));
    slider->dismissModalViewControllerAnimated(false);
    flushDeletes();
    EXPECT_TRUE(host.view()->children().isEmpty());
}

// An overlay on its way out (a popover fading, a panel sliding away) is gone
// for the user: a click on the window beneath it reaches the window (the button that opens
// it again), and the keyboard is out of it.
TEST_F(PresenterTest, AnOverlayOnItsWayOutLetsClicksAndKeysThrough)
{
    VNAnimation::setTimeScale(1);
    QWidget* window = host.view();
    auto* button = new QPushButton("Session", window);
    button->setGeometry(10, 10, 80, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto* field = new QLineEdit(window);
    field->setGeometry(10, 60, 200, 30);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    std::shared_ptr<VNPopoverController> popover;
    QPointer<SlidingModalViewController> slider;
    struct Way {
        const char* name;
        std::function<QWidget*()> present; // answers the overlay
        std::function<void()> dismiss;
    };
    const Way ways[] = {
        { "a popover",
            [&] {
                auto* content = new Content;
                content->setContentSizeForViewInPopover({ 280, 250 });
                popover = VNPopoverController::create(content);
                popover->presentPopoverFromRect({ 500, 100, 40, 30 }, window, VNPopoverController::ArrowAny, false);
                return popover->view();
            },
            [&] { popover->dismissPopoverAnimated(true); } },
        { "a sliding panel",
            [&] {
                slider = SlidingModalViewController::controller();
                slider->setPresentingViewController(&host);
                slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
                auto* panel = new Content;
                panel->view()->resize(320, 400);
                slider->presentModalViewController(panel, false);
                return slider->view();
            },
            [&] { slider->dismissModalViewControllerAnimated(true); } },
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        field->setFocus(Qt::OtherFocusReason);
        QPointer<QWidget> overlay = way.present();
        const int before = clicks;
        way.dismiss();
        ASSERT_TRUE(overlay && overlay->isVisible() && overlay->parentWidget()) << "gone at once: nothing to try";
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->geometry().center());
        EXPECT_EQ(clicks, before + 1) << "the overlay on its way out took the click";
        const QWidget* focus = QApplication::focusWidget();
        EXPECT_FALSE(focus && overlay->isAncestorOf(focus)) << "the keyboard stayed in the overlay on its way out";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !overlay || !overlay->parentWidget(); }, 5000));
        flushDeletes();
    }
    popover.reset();
}

} // namespace
