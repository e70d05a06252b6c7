/*
 * Checks the popover controller: its placement arithmetic and its presentation over a host with an
 * overlay and an arrow. It covers dismissal by clicks, Escape and the delegate, and the self-hold
 * of a presented popover. It also covers following a moving origin, content sizes fitted to lists
 * and tables, keyboard focus and Tab order inside popovers and sliding panels, and the menu
 * popover's sections. The fixture puts a 280 by 250 screen in a popover with a recording delegate.
 * TearDown dismisses that popover without animation if it is still shown, then processes events so
 * deferred deletions finish.
 */
#include "KZMenuButtonCell.h"
#include "SlidingModalViewController.h"
#include "VNAnimation.h"
#include "VNListViewController.h"
#include "VNMenuPopoverController.h"
#include "VNNavigationPopoverController.h"
#include "VNPopoverController.h"
#include "VNSlidingButton.h"
#include "VNTableViewCell.h"
#include "VNTableViewController.h"
#include "WidgetTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <functional>

namespace {

using P = VNPopoverController;

// One set of placement inputs with its expected frame and arrow direction; `host` is the area the
// frame must stay inside.
struct PlacementCase {
    const char* what;
    QSizeF content, host;
    QRectF origin;
    QRectF frame;
    unsigned direction;
};

TEST(PopoverPlacement, CentresOnTheOriginAndKeepsOnScreen)
{
    // Chrome adds 20 to the content on each axis (280 + 20 = 300), and the arrow is 30 wide and 16
    // high.
    const QSizeF chrome(20, 20), arrow(30, 16), screen(1024, 768);
    // Worked for the first case: the 300-wide frame is centred on the origin's 500 + 20 = 520, so
    // its left is 370. Its top is the origin's bottom 130 plus the arrow's 16, which is 146. Near
    // a side the frame keeps 8 from the host's edge, and the arrow stays only where it fits along
    // the frame. Otherwise the direction is none and the top moves to the origin's top, 100. With
    // no room either way the frame is centred in the height: (300 - 270) / 2 = 15.
    const PlacementCase cases[] = {
        { "centred below", { 280, 250 }, screen, { 500, 100, 40, 30 }, { 370, 146, 300, 270 }, P::ArrowUp },
        { "right edge, arrow outside the straight edge", { 280, 250 }, screen, { 1000, 100, 40, 30 },
            { 716, 100, 300, 270 }, P::ArrowNone },
        { "right edge, arrow still fits", { 280, 250 }, screen, { 900, 100, 40, 30 }, { 716, 146, 300, 270 },
            P::ArrowUp },
        { "left edge", { 280, 250 }, screen, { 0, 100, 40, 30 }, { 8, 100, 300, 270 }, P::ArrowNone },
        { "over-wide", { 1100, 250 }, screen, { 500, 100, 40, 30 }, { 8, 146, 1120, 270 }, P::ArrowUp },
        { "bottom edge: above", { 280, 250 }, screen, { 500, 600, 40, 30 }, { 370, 314, 300, 270 }, P::ArrowDown },
        { "no room above or below", { 280, 250 }, { 1024, 300 }, { 500, 250, 40, 30 }, { 370, 15, 300, 270 },
            P::ArrowNone },
        { "halves round away from zero", { 281, 251 }, screen, { 500, 100, 40, 30 }, { 370, 146, 301, 271 },
            P::ArrowUp },
    };
    for (const auto& c : cases) {
        // Only up and down are allowed here, so each case ends as up, down or none.
        const auto p = P::placement(c.content, chrome, c.origin, c.host, P::ArrowUp | P::ArrowDown, arrow, arrow);
        EXPECT_EQ(p.frame, c.frame) << c.what;
        EXPECT_EQ(p.direction, c.direction) << c.what;
        EXPECT_GE(p.frame.left(), 8) << c.what;
        // The right margin is only checked where the frame plus both 8-pixel margins fits the
        // host; the over-wide case is left to overflow on the right.
        if (c.frame.width() + 16 <= c.host.width()) {
            EXPECT_LE(p.frame.right(), c.host.width() - 8) << c.what;
        }
    }
    // Only up and down place the popover; left and right are not directions of its own.
    const auto sideways
        = P::placement({ 280, 250 }, chrome, { 500, 100, 40, 30 }, screen, P::ArrowLeft | P::ArrowRight, arrow, arrow);
    EXPECT_EQ(sideways.direction, P::ArrowNone);
}

// Counts how often dismissal was asked about and reported, and answers each ask with `allow`, so a
// test can refuse a dismissal.
class Recorder : public VNPopoverControllerDelegate {
public:
    bool popoverControllerShouldDismissPopover(VNPopoverController*) override
    {
        ++asked;
        return allow;
    }
    void popoverControllerDidDismissPopover(VNPopoverController*) override { ++told; }
    bool allow = true;
    int asked = 0, told = 0;
};

// A list whose rows come later, as a list read in the background.
class LaterList : public VNViewController, public VNTableViewDataSource {
public:
    // The root view is the table made in loadView, which is what makes this cast hold.
    VNTableView* table() { return static_cast<VNTableView*>(view()); }
    // Sets the row count and reloads, standing for rows that arrive after the screen was pushed.
    void fill(int rows)
    {
        m_rows = rows;
        table()->reloadData();
    }
    int numberOfRows(VNTableView*, int) override { return m_rows; }
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override
    {
        // Cells are reused under the "Row" identifier, and a new one is made only when none is
        // free; row 0 shows "Song 1".
        VNTableViewCell* cell = table->dequeueReusableCell("Row");
        if (!cell)
            cell = new VNTableViewCell(VNTableViewCell::CellStyle::Default, "Row");
        cell->textLabel()->setText(QString("Song %1").arg(indexPath.row + 1));
        return cell;
    }

protected:
    QWidget* loadView() override
    {
        auto* table = new VNTableView;
        table->setDataSource(this);
        return table;
    }

private:
    int m_rows = 0;
};

// Two buttons and a slider, with what Tab passes: a label and a disabled button.
class ControlsScreen : public VNViewController {
public:
    std::vector<QWidget*> controls;

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        auto* layout = new QHBoxLayout(root);
        // Every control gets strong focus, but only those passed `true` are recorded as the Tab
        // order the test expects.
        auto add = [&](QWidget* w, bool takesKeys) {
            w->setFocusPolicy(Qt::StrongFocus);
            layout->addWidget(w);
            if (takesKeys)
                controls.push_back(w);
        };
        add(new QToolButton(root), true);
        // The label gets no focus policy from the helper and is never recorded.
        layout->addWidget(new QLabel("Level", root));
        auto* off = new QToolButton(root);
        off->setEnabled(false);
        // Disabled and passed `false`, so Tab must skip it even though its policy is strong.
        add(off, false);
        // `controls` ends up holding, in layout order, the first tool button, the sliding button
        // and the last tool button.
        add(new VNSlidingButton(root), true);
        add(new QToolButton(root), true);
        return root;
    }
};

class PopoverTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        host.resize(1024, 768);
        content = new VNViewController;
        content->setContentSizeForViewInPopover({ 280, 250 });
        popover = P::create(content);
        popover->setDelegate(&recorder);
    }
    void TearDown() override
    {
        // Guarded because some tests reset `popover` themselves.
        if (popover && popover->isPopoverVisible())
            popover->dismissPopoverAnimated(false);
        popover.reset();
        QCoreApplication::processEvents();
        WidgetTest::TearDown();
    }
    // A press and a release at one point of the overlay, which covers the whole host, as a click
    // there would be.
    void clickOverlay(QPointF at)
    {
        press(popover->view(), at);
        release(popover->view(), at);
    }
    QWidget host;
    VNViewController* content = nullptr;
    std::shared_ptr<P> popover;
    Recorder recorder;
};

TEST_F(PopoverTest, PresentedFramePointsItsArrowAtTheOrigin)
{
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    ASSERT_TRUE(popover->isPopoverVisible());
    // The overlay fills the host, and the frame inside it is centred on the origin's centre, 500 +
    // 40 / 2 = 520.
    EXPECT_EQ(popover->view()->geometry(), host.rect());
    const QRect frame = popover->popoverView()->geometry();
    EXPECT_EQ(frame.left() + frame.width() / 2, 520) << "centred on the origin";
    EXPECT_EQ(frame.top(), 130 + 16);
    EXPECT_FALSE(popover->topArrowView()->isHidden());
    EXPECT_TRUE(popover->bottomArrowView()->isHidden());
    // The arrow is 30 wide, so its left plus 15 is the x of its tip.
    EXPECT_EQ(popover->topArrowView()->geometry().left() + 15, 520);
    EXPECT_EQ(content->view()->size(), QSize(280, 250));
    EXPECT_EQ(content->view()->parentWidget(), popover->contentFrame());
}

TEST_F(PopoverTest, ClickOutsideOrEscapeDismissesUnlessTheDelegateRefuses)
{
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    clickOverlay(popover->popoverView()->geometry().center()); // inside: stays
    EXPECT_TRUE(popover->isPopoverVisible());
    // A click inside the frame never reaches the delegate.
    EXPECT_EQ(recorder.asked, 0);

    recorder.allow = false;
    // Refused: the delegate is asked, but no dismissal is reported.
    clickOverlay({ 5, 5 });
    EXPECT_TRUE(popover->isPopoverVisible());
    EXPECT_EQ(recorder.told, 0);

    recorder.allow = true;
    clickOverlay({ 5, 5 });
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_EQ(recorder.told, 1);

    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    // Escape goes through the same dismissal and is reported once more.
    QTest::keyClick(popover->view(), Qt::Key_Escape);
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_EQ(recorder.told, 2);
}

TEST_F(PopoverTest, EscapeDismissesTheTopPopoverWhereverTheKeyboardIsInItsWindow)
{
    // The keyboard on a control of the window behind the overlay, which also has an action
    // on Escape: the popover takes the key first.
    auto* behind = new QLineEdit(&host);
    behind->setAccessibleName("Behind");
    int windowEscapes = 0;
    auto* action = new QAction(&host);
    action->setShortcut(Qt::Key_Escape);
    action->setShortcutContext(Qt::WindowShortcut);
    host.addAction(action);
    QObject::connect(action, &QAction::triggered, [&] { ++windowEscapes; });
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    auto* topContent = new VNViewController;
    topContent->setContentSizeForViewInPopover({ 100, 100 });
    auto top = P::create(topContent);
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    // Two popovers on one host, with `top` presented last.
    top->presentPopoverFromRect({ 100, 400, 40, 30 }, &host, P::ArrowAny, false);
    behind->setFocus();
    // The key goes to the control behind the overlays, not to either popover.
    QTest::keyClick(behind, Qt::Key_Escape);
    EXPECT_FALSE(top->isPopoverVisible()) << "the popover presented last goes first";
    EXPECT_TRUE(popover->isPopoverVisible());
    QTest::keyClick(behind, Qt::Key_Escape);
    EXPECT_FALSE(popover->isPopoverVisible());
    // Only the fixture's popover has the recorder as its delegate, so `top` going adds nothing to
    // `told`.
    EXPECT_EQ(recorder.told, 1);
    EXPECT_EQ(windowEscapes, 0);

    // With no popover left, Escape is the window's again; another window's keys never
    // reach a popover.
    QTest::keyClick(behind, Qt::Key_Escape);
    EXPECT_EQ(windowEscapes, 1);
    QWidget other;
    auto* elsewhere = new QLineEdit(&other);
    elsewhere->setAccessibleName("Elsewhere");
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    // `other` is a separate window that is never shown, so this key must leave the popover alone.
    QTest::keyClick(elsewhere, Qt::Key_Escape);
    EXPECT_TRUE(popover->isPopoverVisible());
}

TEST_F(PopoverTest, ContentAndNestedControllersFindTheirPopover)
{
    VNViewController nested;
    // A controller whose view sits inside the content's view is found; one whose view is parented
    // to the host is not.
    nested.view()->setParent(content->view());
    VNViewController elsewhere;
    elsewhere.view()->setParent(&host);
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    EXPECT_EQ(P::popoverControllerOf(content), popover.get());
    EXPECT_EQ(P::popoverControllerOf(&nested), popover.get());
    EXPECT_EQ(P::popoverControllerOf(&elsewhere), nullptr);
    nested.view()->setParent(nullptr);
}

TEST_F(PopoverTest, PresentedPopoverHoldsItselfUntilDismissed)
{
    std::weak_ptr<P> weak = popover;
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    // The test drops its only reference, yet the shown popover stays alive.
    popover.reset();
    QCoreApplication::processEvents();
    ASSERT_FALSE(weak.expired());
    weak.lock()->dismissPopoverAnimated(false);
    // The release is deferred, and processing events afterwards frees it.
    EXPECT_FALSE(weak.expired()) << "not freed inside its own dismissal";
    QCoreApplication::processEvents();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(recorder.told, 1);
}

TEST_F(PopoverTest, AHostClosedUnderAShownPopoverReleasesIt)
{
    auto* window = new QWidget;
    window->resize(800, 600);
    std::weak_ptr<P> weak = popover;
    popover->presentPopoverFromRect({ 300, 100, 40, 30 }, window, P::ArrowAny, false);
    popover.reset();
    // Deleting the host while the popover is shown must end its self-hold once events are
    // processed.
    delete window;
    QCoreApplication::processEvents();
    EXPECT_TRUE(weak.expired());
}

TEST_F(PopoverTest, DismissingTwiceDuringTheFadeTellsTheDelegateOnce)
{
    VNAnimation::setTimeScale(1);
    // Presented and dismissed with animation at real speed, with the second dismissal coming
    // during the first one's fade.
    popover->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, true);
    popover->dismissPopoverAnimated(true);
    popover->dismissPopoverAnimated(true);
    QTRY_VERIFY_WITH_TIMEOUT(!popover->isPopoverVisible(), 5000);
    // Dismissing a popover that is already hidden must not report again either.
    popover->dismissPopoverAnimated(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.told, 1);
}

TEST_F(PopoverTest, AResizeShowsAnArrowThePresentationHid)
{
    // A 700-high screen has no room above or below the origin in a 768-high host, so presentation
    // hides the arrow.
    content->setContentSizeForViewInPopover({ 280, 700 }); // no room above or below
    popover->presentPopoverFromRect({ 500, 300, 40, 30 }, &host, P::ArrowAny, false);
    EXPECT_TRUE(popover->topArrowView()->isHidden());
    // Shrinking to 250 places the frame below the origin: top 300 + 30 + 16 = 346, arrow tip at
    // 520.
    popover->setPopoverContentSize({ 280, 250 }, false);
    EXPECT_FALSE(popover->topArrowView()->isHidden());
    EXPECT_EQ(popover->topArrowView()->geometry().left() + 15, 520);
    EXPECT_EQ(popover->popoverView()->geometry().top(), 330 + 16);
}

// Strips added before the one a popover came from shift it: the popover goes with it.
TEST_F(PopoverTest, APopoverFromAWidgetFollowsItWhenItMoves)
{
    host.show();
    QWidget strip(&host);
    strip.setGeometry(400, 80, 100, 300);
    QWidget button(&strip);
    // In host coordinates the button is (430, 100, 40, 30), with its centre at x 450.
    button.setGeometry(30, 20, 40, 30);
    strip.show();
    popover->presentPopoverFromView(&button, P::ArrowAny, false);
    ASSERT_FALSE(popover->topArrowView()->isHidden());
    EXPECT_EQ(popover->topArrowView()->geometry().left() + 15, 450);

    // Moving the strip by 200 moves the origin with it to (630, 100, 40, 30), and both the arrow
    // tip and the frame's centre move to 650.
    strip.move(600, 80);
    EXPECT_EQ(popover->originRect(), QRectF(630, 100, 40, 30));
    EXPECT_EQ(popover->topArrowView()->geometry().left() + 15, 650);
    const QRect frame = popover->popoverView()->geometry();
    EXPECT_EQ(frame.left() + frame.width() / 2, 650);

    popover->dismissPopoverAnimated(false);
    // Once dismissed, the stored origin no longer follows the button.
    strip.move(100, 80);
    EXPECT_EQ(popover->originRect(), QRectF(630, 100, 40, 30)) << "a dismissed popover stays where it was";
}

// The timeline's edit menu opens at the press; a list pushed in it (its automation list)
// leaves it there, pointing at the press, rather than across the window without an arrow.
TEST_F(PopoverTest, AScreenPushedInTheEditMenuLeavesItAtThePress)
{
    auto* menu = new VNViewController;
    menu->setContentSizeForViewInPopover({ 280, 250 });
    auto edit = VNNavigationPopoverController::create(menu);
    // A one-pixel origin stands for the press point, and the arrow's tip is expected at x 150.
    edit->presentPopoverFromRect({ 150, 120, 1, 1 }, &host, P::ArrowAny, false);
    const QRect frame = edit->popoverView()->geometry();
    ASSERT_FALSE(edit->topArrowView()->isHidden());
    EXPECT_EQ(edit->topArrowView()->geometry().left() + 15, 150);

    auto* list = new VNListViewController({ "Volume", "Pan(Left)", "Pan(Right)" });
    // Not optimized, so the pushed list keeps the same 280 by 250, and the push gives no reason to
    // move the frame.
    list->setOptimizesContentSize(false);
    list->setContentSizeForViewInPopover({ 280, 250 });
    edit->navigationController()->pushViewController(list, false);
    EXPECT_EQ(edit->popoverView()->geometry(), frame);
    EXPECT_FALSE(edit->topArrowView()->isHidden());
    EXPECT_EQ(edit->topArrowView()->geometry().left() + 15, 150);
    edit->dismissPopoverAnimated(false);
}

TEST_F(PopoverTest, OptimizedListShrinksThePopoverToItsRows)
{
    size_t picked = 99;
    VNListViewController* chosen = nullptr;
    // Items may be plain strings, maps with a title and details, or numbers shown as text; the
    // callback gets the list and the chosen index.
    auto* list
        = new VNListViewController({ "Wave", QVariantMap { { "Title", "Rate" }, { "Details", "44100" } }, 48000 },
            [&](VNListViewController* l, size_t i) {
                chosen = l;
                picked = i;
            });
    // 600 is only an upper bound: the optimized list shrinks its height to its section's rows and
    // keeps the width.
    list->setContentSizeForViewInPopover({ 280, 600 });
    list->setListTitle("Format");
    auto shown = P::create(list);
    shown->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    VNTableView* table = list->tableView();
    EXPECT_EQ(shown->popoverContentSize().height(), table->rectForSection(0).height());
    EXPECT_LT(shown->popoverContentSize().height(), 600);
    EXPECT_EQ(shown->popoverContentSize().width(), 280);

    // Nothing is selected at first, so no row has a check mark.
    EXPECT_EQ(list->selectedItemIndex(), VNListViewController::kNotFound);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(table->cellForRow({ 0, r })->accessoryType(), VNTableViewCell::Accessory::None);
    EXPECT_EQ(table->cellForRow({ 0, 1 })->detailTextLabel()->text(), "44100");
    EXPECT_EQ(table->cellForRow({ 0, 2 })->textLabel()->text(), "48000");

    // A disabled row ignores the click and shows its text disabled, so `picked` keeps its starting
    // 99.
    list->setDisabledItemIndexes({ 2 });
    QTest::mouseClick(table->cellForRow({ 0, 2 }), Qt::LeftButton);
    EXPECT_EQ(picked, 99u);
    EXPECT_FALSE(table->cellForRow({ 0, 2 })->textLabel()->isEnabled());

    QTest::mouseClick(table->cellForRow({ 0, 1 }), Qt::LeftButton);
    EXPECT_EQ(picked, 1u);
    EXPECT_EQ(chosen, list);
    EXPECT_EQ(table->cellForRow({ 0, 1 })->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    shown->dismissPopoverAnimated(false);

    auto* kept = new VNListViewController({ "a", "b" });
    // With optimization off, the popover keeps the given 280 by 600.
    kept->setOptimizesContentSize(false);
    kept->setContentSizeForViewInPopover({ 280, 600 });
    auto other = P::create(kept);
    other->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    EXPECT_EQ(other->popoverContentSize(), QSizeF(280, 600));
    other->dismissPopoverAnimated(false);
}

TEST_F(PopoverTest, OptimizedSizeClampsATableContentToItsRows)
{
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>
        <dict><key>Title</key><string>Output</string><key>Items</key><array>
        <dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>Main</string></dict>
        <dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>Bus</string></dict>
        </array></dict></array></plist>)";
    auto* table = new VNTableViewController(*Value::fromPropertyList(xml), VNTableView::Style::Grouped);
    table->setContentSizeForViewInPopover({ 320, 480 });
    auto shown = P::create(table);
    // Optimization is switched on here on the popover rather than on the table controller, and it
    // sets the height to the table's fitted height.
    shown->setOptimizesSize(true);
    shown->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    const int fitted = table->tableView()->fittedPopoverHeight();
    EXPECT_GT(fitted, 88);
    EXPECT_EQ(shown->popoverContentSize(), QSizeF(320, fitted));
    shown->dismissPopoverAnimated(false);
}

// A popover or list opened from a button or a key has the keyboard on its first row, so its arrows and Return answer at
// once; a screen pushed inside it does the same.
TEST_F(PopoverTest, APopoverOpensWithTheKeyboardOnItsFirstRow)
{
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>
        <dict><key>Items</key><array>
        <dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>Documents</string></dict>
        <dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>New Track</string></dict>
        </array></dict></array></plist>)";
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    auto* menu = new VNTableViewController(*Value::fromPropertyList(xml), VNTableView::Style::Grouped);
    menu->setContentSizeForViewInPopover({ 280, 250 });
    auto shown = VNNavigationPopoverController::create(menu);
    shown->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
    VNTableView* rows = menu->tableView();
    // Presenting alone puts the keyboard on the first row, with no click needed.
    EXPECT_EQ(QApplication::focusWidget(), rows->cellForRow({ 0, 0 }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), rows->cellForRow({ 0, 1 })) << "the arrows move along the rows";

    auto* kinds = new VNListViewController({ "Mono/Voice", "Stereo", "MIDI" });
    shown->navigationController()->pushViewController(kinds, false);
    EXPECT_EQ(QApplication::focusWidget(), kinds->tableView()->cellForRow({ 0, 0 })) << "a pushed list has it too";

    // A screen whose list comes later (read in the background), pushed by a click on a
    // tool button that takes no keyboard: the rows take the keyboard when they come.
    auto* later = new LaterList;
    // A child of the pushed list's view; a tool button takes no focus from a click, so the
    // keyboard is not moved to it.
    auto* opener = new QToolButton(kinds->view());
    QObject::connect(
        opener, &QToolButton::clicked, [&] { shown->navigationController()->pushViewController(later, false); });
    opener->show();
    QTest::mouseClick(opener, Qt::LeftButton);
    ASSERT_EQ(shown->navigationController()->topViewController(), later);
    // Rows that arrive after the push take the keyboard on the first row.
    later->fill(3);
    EXPECT_EQ(QApplication::focusWidget(), later->table()->cellForRow({ 0, 0 })) << "the rows that came later";
    // Refilled while the user is on a row, the keyboard stays on that row.
    later->table()->cellForRow({ 0, 2 })->setFocus(Qt::TabFocusReason);
    later->fill(4);
    EXPECT_EQ(QApplication::focusWidget(), later->table()->cellForRow({ 0, 2 }));
    // A click on what takes no keys (the frame around the screen) leaves the keyboard there.
    QTest::mouseClick(shown->popoverView(), Qt::LeftButton, {}, QPoint(2, 40));
    EXPECT_EQ(QApplication::focusWidget(), later->table()->cellForRow({ 0, 2 }));
    EXPECT_TRUE(shown->isPopoverVisible());
    shown->dismissPopoverAnimated(false);
}

// Tab and Shift+Tab go round the controls of a place that keeps the keyboard (a popover,
// whatever it shows, or a sliding panel), past its last back to its first, and never reach
// the window's own controls around it.
TEST_F(PopoverTest, TabGoesRoundTheControlsOfAPopoverOrPanelAndNeverLeavesIt)
{
    // The window's screen, with controls of its own before and after where the place opens.
    VNViewController screen;
    screen.view()->setParent(&host);
    screen.view()->setGeometry(host.rect());
    for (int x : { 4, 40 }) {
        auto* own = new QToolButton(screen.view());
        own->setText(x == 4 ? "Play" : "Record");
        own->setFocusPolicy(Qt::StrongFocus);
        own->setGeometry(x, 4, 30, 30);
    }
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));

    // Captures `shown` by value, so the popover lives as long as the case's functions, and `host`
    // by reference.
    const auto inPopover = [&](std::shared_ptr<P> shown) {
        return std::pair<std::function<void()>, std::function<void()>> {
            [&host = host, shown] {
                shown->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false);
            },
            [shown] { shown->dismissPopoverAnimated(false); }
        };
    };
    const auto rows = [](VNTableView* table, int count) {
        std::vector<QWidget*> cells;
        for (int row = 0; row < count; ++row)
            cells.push_back(table->cellForRow({ 0, row }));
        return cells;
    };
    struct Case {
        const char* what;
        std::pair<std::function<void()>, std::function<void()>> presentAndDismiss;
        std::function<std::vector<QWidget*>()> controls;
    };
    auto* controlsScreen = new ControlsScreen;
    controlsScreen->setContentSizeForViewInPopover({ 280, 80 });
    auto* list = new VNListViewController({ "Mono/Voice", "Stereo", "MIDI" });
    list->setContentSizeForViewInPopover({ 280, 250 });
    auto menu = VNMenuPopoverController::controller();
    menu->addButtonWithTitle("A");
    menu->addButtonWithTitle("B");
    auto* panelScreen = new ControlsScreen;
    panelScreen->view()->resize(320, 80);
    // Held by a QPointer because the panel is expected to delete itself once dismissed, which the
    // end of the test waits for.
    QPointer<SlidingModalViewController> slider = SlidingModalViewController::controller();
    // The panel slides over the window's screen, whose own Play and Record buttons Tab must never
    // reach.
    slider->setPresentingViewController(&screen);
    slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
    const Case cases[] = {
        { "buttons and a slider", inPopover(P::create(controlsScreen)), [&] { return controlsScreen->controls; } },
        { "a list in a navigation popover", inPopover(VNNavigationPopoverController::create(list)),
            [&] { return rows(list->tableView(), 3); } },
        { "a menu", inPopover(menu), [&] { return rows(menu->menu()->tableView(), 2); } },
        { "a sliding panel",
            { [&] { slider->presentModalViewController(panelScreen, false); }, [&] { slider->dismiss(); } },
            [&] { return panelScreen->controls; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.presentAndDismiss.first();
        const std::vector<QWidget*> controls = c.controls();
        ASSERT_FALSE(controls.empty());
        for (QWidget* control : controls)
            ASSERT_NE(control, nullptr);
        const size_t n = controls.size();
        for (Qt::Key key : { Qt::Key_Tab, Qt::Key_Backtab }) {
            SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
            // Each round starts from the first control.
            controls.front()->setFocus(Qt::OtherFocusReason);
            // Twice round and one more: the keyboard goes round in the controls' order.
            for (size_t press = 1; press <= 2 * n + 1; ++press) {
                QTest::keyClick(QApplication::focusWidget(), key);
                // Worked with n = 3: under Tab, presses 1, 2 and 3 land on controls 1, 2 and 0.
                // Under Shift+Tab, press 1 gives (3 - 1) % 3 = 2, the last control, and press 3
                // gives (3 - 0) % 3 = 0.
                const size_t at = key == Qt::Key_Tab ? press % n : (n - press % n) % n;
                ASSERT_EQ(QApplication::focusWidget(), controls[at]) << "press " << press;
            }
        }
        c.presentAndDismiss.second();
    }
    // Waits until the dismissed panel has deleted itself.
    QTRY_VERIFY_WITH_TIMEOUT(slider.isNull(), 5000);
    // The screen's view is taken out of the host before either goes out of scope.
    screen.view()->setParent(nullptr);
}

TEST_F(PopoverTest, MenuGroupsButtonsAtSeparatorsAndReportsTheirIndexes)
{
    auto menu = VNMenuPopoverController::controller();
    menu->addButtonWithTitle("A");
    menu->addButtonWithTitle("B");
    // The separator takes index 2, so the buttons after it get 3 and 4.
    menu->addSeparator();
    EXPECT_EQ(menu->addButtonWithTitle("C"), 3u);
    EXPECT_EQ(menu->addButtonWithTitle("D"), 4u);
    menu->setDestructiveButtonIndex(3);
    menu->setCancelButtonIndex(4);
    std::vector<size_t> chosen;
    menu->presentPopoverFromRect(
        { 500, 100, 40, 30 }, &host, P::ArrowAny, false, [&](size_t i) { chosen.push_back(i); });
    // Four buttons in two sections are expected to need 200 by 340.
    EXPECT_EQ(menu->popoverContentSize(), QSizeF(200, 340));

    VNTableView* table = menu->menu()->tableView();
    ASSERT_EQ(table->numberOfSections(), 2);
    ASSERT_EQ(table->numberOfRows(0), 2);
    ASSERT_EQ(table->numberOfRows(1), 2);
    // The gap between the last row of section 0 and the first of section 1; QRect's bottom is
    // inclusive, hence the extra 1.
    EXPECT_EQ(table->rectForRow({ 1, 0 }).top() - table->rectForRow({ 0, 1 }).bottom() - 1, 3) << "a 3-point gap";
    EXPECT_EQ(table->rectForFooter(1).height(), 0);

    auto cellAt = [&](int s, int r) { return qobject_cast<KZMenuButtonCell*>(table->cellForRow({ s, r })); };
    struct Expect {
        int section, row;
        const char* title;
        const char* image;
        QColor colour;
    };
    // The destructive button uses the red image, both buttons of the second section get white
    // text, and the first section keeps the table's button text colour.
    const QColor plain = table->palette().color(QPalette::ButtonText);
    for (const Expect& e :
        { Expect { 0, 0, "A", "popOverWhite.png", plain }, Expect { 0, 1, "B", "popOverWhite.png", plain },
            Expect { 1, 0, "C", "popOverRed.png", Qt::white }, Expect { 1, 1, "D", "popOverWhite.png", Qt::white } }) {
        KZMenuButtonCell* cell = cellAt(e.section, e.row);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->button()->titleForState(VNControl::Normal), e.title);
        EXPECT_EQ(cell->styleImageName(), e.image) << e.title;
        EXPECT_EQ(cell->button()->titleColorForState(VNControl::Normal), e.colour) << e.title;
    }

    // Press and release on D, then on C, so the completion gets their indexes in that order, 4
    // then 3.
    for (auto [s, r] : { std::pair { 1, 1 }, std::pair { 1, 0 } }) {
        press(cellAt(s, r)->button(), { 5, 5 });
        release(cellAt(s, r)->button(), { 5, 5 });
    }
    EXPECT_EQ(chosen, (std::vector<size_t> { 4, 3 }));
    EXPECT_TRUE(menu->isPopoverVisible()) << "a completion keeps the menu";

    // Presented again with an empty completion: a choice then closes the menu, and the earlier
    // completion is not called.
    menu->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false, {});
    menu->dismissPopoverAnimated(false);
    menu->presentPopoverFromRect({ 500, 100, 40, 30 }, &host, P::ArrowAny, false, {});
    press(cellAt(0, 0)->button(), { 5, 5 });
    release(cellAt(0, 0)->button(), { 5, 5 });
    EXPECT_FALSE(menu->isPopoverVisible()) << "without one the choice closes it";
    EXPECT_EQ(chosen.size(), 2u);
}

} // namespace
