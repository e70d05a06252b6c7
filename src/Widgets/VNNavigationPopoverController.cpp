/*
 * Wraps a navigation stack in a popover that takes each shown screen's size plus the bar's height.
 * As the navigation's delegate and bar delegate it hears every show and every back press. A back
 * press shrinks the popover first when the screen below differs in size, then sets the shortened
 * stack, and m_manual and m_programmatic keep that sequence from restarting. Floating, a header
 * handle drags the frame and the overlay's mask lets clicks outside it through.
 */
#include "VNNavigationPopoverController.h"

#include "KRDragButton.h"
#include "VNAnimation.h"
#include "VNTableViewController.h"

#include <QMouseEvent>
#include <QRegion>

std::shared_ptr<VNNavigationPopoverController> VNNavigationPopoverController::create(VNViewController* root)
{
    auto* navigation = new VNNavigationController(root);
    // The base constructor's setContentViewController makes the popover the navigation's parent,
    // so both delegate pointers set below refer to the navigation's owner.
    auto popover = std::shared_ptr<VNNavigationPopoverController>(new VNNavigationPopoverController(navigation));
    navigation->setDelegate(popover.get());
    navigation->setBarDelegate(popover.get());
    return popover;
}

VNNavigationPopoverController::VNNavigationPopoverController(VNNavigationController* navigation)
    : VNPopoverController(navigation)
{
}

VNImage VNNavigationPopoverController::frameImage() const
{
    return VNImage::named("PopoverTitleFrame.png").stretchable(22, 54);
}

QWidget* VNNavigationPopoverController::loadView()
{
    QWidget* root = VNPopoverController::loadView();
    // The handle stays hidden and disabled until setFloating turns it on; the filter lets this
    // object drag the popover by the handle's mouse events.
    m_header = new KRDragButton(popoverView());
    m_header->setEnabled(false);
    m_header->hide();
    m_header->installEventFilter(this);
    return root;
}

void VNNavigationPopoverController::viewDidLoad()
{
    VNPopoverController::viewDidLoad();
    // The stack's top table is fitted here because the base cannot see it: the base's content is
    // the navigation itself. Example: a table asking for 400 whose rows fit in 180 gets 180; a
    // request shorter than its rows is kept.
    auto* table = qobject_cast<VNTableViewController*>(navigationController()->topViewController());
    if (optimizesSize() && table) {
        VNTableView* t = table->tableView();
        t->reloadData();
        const int sum = t->fittedPopoverHeight();
        const QSizeF size = table->contentSizeForViewInPopover();
        table->setContentSizeForViewInPopover({ size.width(), std::min(size.height(), double(sum)) });
    }
}

QSizeF VNNavigationPopoverController::presentedContentSize() const
{
    VNViewController* top = navigationController()->topViewController();
    return top ? top->contentSizeForViewInPopover() : VNPopoverController::presentedContentSize();
}

KRDragButton* VNNavigationPopoverController::headerButton()
{
    view();
    return m_header;
}

QRectF VNNavigationPopoverController::popoverFrameForContentSize(const QSizeF& size, unsigned* arrowDirection)
{
    // The bar is placed with the screen under it: a popover below what it points at grows
    // downwards, never back over the control it came from (nor its arrow onto the one above).
    const double bar = VNNavigationController::kBarHeight;
    // A 300 by 200 screen is placed as 300 by 244; largestContentSize takes the 44 off again, so
    // screen and bar fit the host together.
    const QRectF frame = VNPopoverController::popoverFrameForContentSize(size + QSizeF(0, bar), arrowDirection);
    if (m_floating && arrowDirection)
        *arrowDirection = ArrowNone;
    // A 320 wide frame gives a handle 140 wide, 90 in from the left, under the chrome's top 8; a
    // frame narrower than 180 gives a zero-width handle.
    if (m_header) {
        // The handle covers the bar's title, clear of the back button.
        m_header->setGeometry(QRect(90, frameChrome().top(), std::max(0, int(frame.width()) - 180), int(bar)));
        m_header->raise();
    }
    return frame;
}

QSizeF VNNavigationPopoverController::largestContentSize() const
{
    const QSizeF size = VNPopoverController::largestContentSize();
    return { size.width(), std::max(0.0, size.height() - VNNavigationController::kBarHeight) };
}

void VNNavigationPopoverController::setFloating(bool floating)
{
    m_floating = floating;
    // Loads the view so the arrows and the handle exist before they are touched.
    view();
    topArrowView()->setVisible(!floating);
    bottomArrowView()->setVisible(!floating);
    m_header->setEnabled(floating);
    m_header->setVisible(floating);
    updatePassThrough();
}

void VNNavigationPopoverController::updatePassThrough()
{
    // Floating, the overlay only takes input where the popover is; around it the clicks
    // reach the window's own widgets.
    if (m_floating)
        view()->setMask(QRegion(popoverView()->geometry()));
    else
        view()->clearMask();
}

bool VNNavigationPopoverController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_header && m_floating) {
        auto* mouse = dynamic_cast<QMouseEvent*>(event);
        if (!mouse)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            // Each move shifts the popover by the step since the last event, then rebases: going
            // from (100, 100) to (105, 98) moves it 5 right and 2 up. Returning false lets the
            // handle still see the events.
            m_dragFrom = mouse->globalPosition();
        } else if (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton)) {
            const QPointF delta = mouse->globalPosition() - m_dragFrom;
            m_dragFrom = mouse->globalPosition();
            popoverView()->move(popoverView()->pos() + delta.toPoint());
            updatePassThrough();
        }
        return false;
    }
    if (isViewLoaded() && watched == view() && event->type() == QEvent::Resize)
        updatePassThrough();
    return VNPopoverController::eventFilter(watched, event);
}

void VNNavigationPopoverController::navigationControllerWillShow(VNNavigationController*, VNViewController*, bool)
{
    // Marks a show the back path did not start; a back press before that show ends is answered
    // true at once, without shrinking or setting a stack.
    if (!m_manual)
        m_programmatic = true;
}

void VNNavigationPopoverController::navigationControllerDidShow(
    VNNavigationController*, VNViewController* c, bool animated)
{
    // Every shown screen, pushed or popped, sizes the popover; clearing both flags here ends a
    // back navigation.
    setPopoverContentSize(c->contentSizeForViewInPopover(), animated);
    if (m_floating) {
        topArrowView()->hide();
        bottomArrowView()->hide();
        updatePassThrough();
    }
    m_manual = false;
    m_programmatic = false;
}

bool VNNavigationPopoverController::navigationBarShouldPopItem(VNNavigationController* navigation)
{
    if (m_manual || m_programmatic)
        return true;
    // Set first, so the show that setStackDelayed starts is not taken as programmatic.
    m_manual = true;
    std::vector<VNViewController*> stack;
    for (const auto& c : navigation->viewControllers())
        stack.push_back(c.data());
    // With only the root there is nothing to pop, and no show will come to clear the flag.
    if (stack.size() < 2) {
        m_manual = false;
        return true;
    }
    const QSizeF top = stack.back()->contentSizeForViewInPopover();
    const QSizeF below = stack[stack.size() - 2]->contentSizeForViewInPopover();
    stack.pop_back();
    // Going back from a 320 by 400 screen to a 320 by 200 one shrinks the popover first, then sets
    // the stack without its top 0.25 s later; with equal sizes the stack is set at once.
    if (top != below) {
        setPopoverContentSize(below, true);
        VNAnimation::after(this, 0.25, [this, stack] { setStackDelayed(stack); });
    } else {
        setStackDelayed(stack);
    }
    return true;
}

void VNNavigationPopoverController::setStackDelayed(std::vector<VNViewController*> controllers)
{
    navigationController()->setViewControllers(std::move(controllers), true);
}
