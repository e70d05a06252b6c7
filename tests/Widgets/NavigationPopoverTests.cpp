/*
 * Checks the navigation popover, a popover holding a stack of screens under a bar with a title and
 * a Back button. Placement counts the bar into the popover's height. Pushing a taller screen grows
 * the frame, and Back shrinks it before popping. A floating popover moves by its header, and the
 * keyboard follows pushes and pops. The fixture presents into a 1024 by 768 host, dismisses any
 * popover still shown, and processes events so deferred deletions run before the host goes.
 */
#include "KRDragButton.h"
#include "VNAnimation.h"
#include "VNKeyboard.h"
#include "VNListViewController.h"
#include "VNNavigationPopoverController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"
#include "VNTableViewController.h"
#include "WidgetTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace {

// Makes a bare screen with a title, which the bar shows, and a content size, which the popover
// sizes its frame to.
VNViewController* screen(const QString& title, QSizeF size)
{
    auto* c = new VNViewController;
    c->setTitle(title);
    c->setContentSizeForViewInPopover(size);
    return c;
}

// A list of `rows` rows that take the keyboard: a check mark, then text fields.
VNTableViewController* longList(const QString& title, int rows)
{
    std::string items;
    // Row 0 is a check-mark cell and every later row a text-field cell, so a list of 30 has 29
    // rows that take the keyboard.
    for (int row = 0; row < rows; ++row)
        items += std::string("<dict><key>CellClass</key><string>") + (row ? "KZTextFieldCell" : "VNCheckmarkCell")
            + "</string><key>Title</key><string>Row " + std::to_string(row) + "</string></dict>";
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array><dict>"
                            "<key>Items</key><array>"
        + items + "</array></dict></array></plist>";
    // Whatever the number of rows, the list asks for 300 by 300, so 30 rows have to scroll.
    auto* list = new VNTableViewController(*Value::fromPropertyList(xml), VNTableView::Style::Grouped);
    list->setTitle(title);
    list->setContentSizeForViewInPopover({ 300, 300 });
    return list;
}

class NavigationPopoverTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        host.resize(1024, 768);
        host.show();
        // The root screen is 300 by 200; with the bar on top, its frame is taller, which the
        // placement test works out.
        popover = VNNavigationPopoverController::create(screen("Inputs", { 300, 200 }));
        nav = popover->navigationController();
    }
    void TearDown() override
    {
        if (popover->isPopoverVisible())
            popover->dismissPopoverAnimated(false);
        popover.reset();
        QCoreApplication::processEvents();
        WidgetTest::TearDown();
    }
    // The frame's geometry in host coordinates, apart from the overlay that covers the host.
    QRect frame() const { return popover->popoverView()->geometry(); }
    QWidget host;
    std::shared_ptr<VNNavigationPopoverController> popover;
    VNNavigationController* nav = nullptr;
};

// The bar is placed with the screen: below the origin the popover grows downwards and
// its arrow points at the origin, clear of it; above the origin it grows upwards.
TEST_F(NavigationPopoverTest, TheBarIsPlacedWithTheScreenClearOfTheOrigin)
{
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    // The expected frame comes from the same placement function, given the 200-high screen plus 44
    // for the bar, and 16 of chrome on each axis.
    const auto plain = VNPopoverController::placement({ 300, 244 }, { 16, 16 }, { 500, 100, 40, 30 }, { 1024, 768 },
        VNPopoverController::ArrowAny, VNPopoverController::kArrowSize, VNPopoverController::kArrowSize);
    EXPECT_EQ(QRectF(frame()), plain.frame);
    // The origin's bottom is 100 + 30 = 130, and the frame starts 16 lower, leaving room for the
    // arrow.
    EXPECT_EQ(frame().top(), 130 + 16) << "below the origin, not over it";
    EXPECT_FALSE(popover->topArrowView()->isHidden());
    EXPECT_EQ(popover->topArrowView()->geometry().bottom(), frame().top());
    EXPECT_GE(popover->topArrowView()->geometry().top(), 130) << "the arrow's tip stays clear of the origin";
    QCoreApplication::processEvents();
    EXPECT_EQ(nav->topViewController()->view()->size(), QSize(300, 200));
    EXPECT_EQ(nav->titleLabel()->text(), "Inputs");
    EXPECT_TRUE(nav->backButton()->isHidden());

    popover->dismissPopoverAnimated(false);
    popover->presentPopoverFromRect({ 500, 600, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    EXPECT_FALSE(popover->bottomArrowView()->isHidden());
    // QRect's bottom is inclusive, hence the + 1. The frame ends 16 above the origin's top at 600,
    // and its height is the 244 content plus 16 of chrome.
    EXPECT_EQ(frame().bottom() + 1, 600 - 16) << "above the origin, the bar on top";
    EXPECT_EQ(frame().height(), 244 + 16);
}

TEST_F(NavigationPopoverTest, PushGrowsAndBackShrinksBeforeThePop)
{
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    const QRect small = frame();
    nav->pushViewController(screen("Input 1", { 300, 400 }), true);
    // The pushed screen is 200 taller than the root, and the frame grows by exactly that.
    EXPECT_EQ(frame().height(), small.height() + 200);
    EXPECT_FALSE(nav->backButton()->isHidden());
    EXPECT_TRUE(nav->backButton()->text().endsWith("Inputs"));
    EXPECT_EQ(nav->titleLabel()->text(), "Input 1");

    // At normal animation speed the shrink takes time and the pop only follows it, so the stack
    // still holds two screens right after the click.
    VNAnimation::setTimeScale(1);
    nav->backButton()->click();
    EXPECT_EQ(nav->viewControllers().size(), 2u) << "the pop waits for the resize";
    nav->backButton()->click(); // a second tap during the navigation does nothing more
    // Polls the event loop for up to 5 s while the animation runs.
    QTRY_COMPARE_WITH_TIMEOUT(nav->viewControllers().size(), size_t(1), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(frame(), small, 5000);
    EXPECT_EQ(nav->titleLabel()->text(), "Inputs");
    EXPECT_TRUE(nav->backButton()->isHidden());
}

// A screen pushed from a list scrolled down shows with its keyboard row in view: its own
// list starts at the top, wherever the list it covers was.
TEST_F(NavigationPopoverTest, APushedScreenShowsItsKeyboardRowInView)
{
    VNKeyboard::install();
    host.activateWindow();
    // The focus checks below need an active window, with the keyboard support installed first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    auto settings = VNNavigationPopoverController::create(longList("Settings", 30));
    settings->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    VNNavigationController* stack = settings->navigationController();
    auto* first = static_cast<VNTableViewController*>(stack->topViewController());
    VNTableView* below = first->tableView();
    // Moving focus to row 20 scrolls the list below, so the pushed list starts over a list that is
    // scrolled.
    ASSERT_TRUE(below->focusAdjacentRow(below->cellForRow({ 0, 20 }), true));
    ASSERT_GT(below->verticalScrollBar()->value(), 0) << "the list below is scrolled";

    auto* pushed = longList("Preference", 30);
    stack->pushViewController(pushed, true);
    VNTableView* table = pushed->tableView();
    // Shown, and again once what its rows show was read (the stored secrets are looked up
    // off the main thread): the keyboard's row stays where it is, in view.
    for (const char* when : { "pushed", "reloaded" }) {
        SCOPED_TRACE(when);
        QCoreApplication::processEvents();
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(table->cellForRow({ 0, 0 })->isAncestorOf(focused) || focused == table->cellForRow({ 0, 0 }))
            << "the keyboard is on the first row";
        // The focused widget's rectangle in viewport coordinates, which must lie wholly inside the
        // viewport.
        const QRect inView(focused->mapTo(table->viewport(), QPoint()), focused->size());
        EXPECT_TRUE(table->viewport()->rect().contains(inView))
            << "the keyboard's row lies outside the view, at " << inView.y() << " in a view of "
            << table->viewport()->height();
        // Reloading at the end of the first pass makes the second pass check the same row after a
        // reload.
        table->reloadData();
    }
    settings->dismissPopoverAnimated(false);
}

TEST_F(NavigationPopoverTest, BackWithEqualSizesPopsAtOnce)
{
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    // Same size as the root, so Back has no resize to wait for, and the pop happens within the
    // click even at normal animation speed.
    nav->pushViewController(screen("Same", { 300, 200 }), false);
    VNAnimation::setTimeScale(1);
    nav->backButton()->click();
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(NavigationPopoverTest, FloatingMovesByItsHeaderAndLetsClicksAroundItThrough)
{
    auto* below = new QPushButton("below", &host);
    below->setGeometry(10, 700, 80, 30);
    below->show();
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
    // Floating hides both arrows, and the overlay lets clicks outside the frame through.
    popover->setFloating(true);
    EXPECT_TRUE(popover->topArrowView()->isHidden());
    EXPECT_TRUE(popover->bottomArrowView()->isHidden());
    // `childAt` at (20, 710) finds the button, so the overlay no longer sits over that point.
    EXPECT_EQ(host.childAt(20, 710), below) << "the overlay takes no clicks around the popover";
    EXPECT_EQ(host.childAt(frame().center()) != below, true);

    const QRect before = frame();
    KRDragButton* header = popover->headerButton();
    ASSERT_TRUE(header->isEnabled());
    // One move, given in the header's coordinates before it follows the pointer.
    press(header, { 10, 10 });
    // Relative to the press at (10, 10), the move to (40, 0) is 30 right and 10 up, the shift the
    // frame shows. The release, given in the header's new coordinates, adds none.
    move(header, { 40, 0 });
    release(header, { 10, 10 });
    EXPECT_EQ(frame(), before.translated(30, -10));
    EXPECT_TRUE(popover->isPopoverVisible());

    popover->setFloating(false);
    // Docked again, the overlay covers the whole host and is what lies at that point.
    EXPECT_EQ(host.childAt(20, 710), popover->view());
}

} // namespace

// Back, pressed from the keyboard or clicked, leaves the uncovered list with the keyboard on
// the row that pushed the screen, not on the Back button (which then names the screen below
// and would leave it on a second Return).
TEST_F(NavigationPopoverTest, BackGivesTheKeyboardToTheRowThatPushed)
{
    VNKeyboard::install();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    // Runs once with Return on a focused Back button and once with a mouse click; both must end
    // with the keyboard on the row that pushed.
    for (const bool byKey : { true, false }) {
        SCOPED_TRACE(byKey ? "Return on Back" : "a click on Back");
        auto* list = new VNListViewController({ "Documents", "Loops", "Dropbox" });
        list->setTitle("New");
        auto stack = VNNavigationPopoverController::create(list);
        stack->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, VNPopoverController::ArrowAny, false);
        // Row 2 gets focus before the push, standing for the row that pushed the screen.
        QWidget* pushing = list->tableView()->cellForRow({ 0, 2 });
        pushing->setFocus(Qt::TabFocusReason);
        stack->navigationController()->pushViewController(screen("Dropbox", { 300, 200 }), false);
        QPushButton* back = stack->navigationController()->backButton();
        if (byKey) {
            back->setFocus(Qt::TabFocusReason);
            QTest::keyClick(back, Qt::Key_Return);
        } else {
            QTest::mouseClick(back, Qt::LeftButton);
        }
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return stack->navigationController()->viewControllers().size() == 1; }, 5000));
        // The keyboard may come back only after the pop has settled, hence a separate and longer
        // wait than for the pop itself.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == pushing; }, 30000))
            << "the keyboard is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        stack->dismissPopoverAnimated(false);
        // Deletes the dismissed popover's widgets now, before the next pass builds a new stack in
        // the same host.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
