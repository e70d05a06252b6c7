// The selector, the time selector and the menu presenter, driven through their actions at time
// scale 0.01 s per pixel, lanes of 96 pixels under a 48-pixel ruler band.

#include "KRWaveViewMenuPresenter.h"
#include "KRWaveViewSegmentEditor.h"
#include "KRWaveViewSelector.h"
#include "KRWaveViewTimeSelector.h"
#include "KRWaveViewTrackMenuController.h"
#include "UserInterfaceHooks.h"
#include "VNPopoverController.h"
#include "WaveViewFixture.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Looks up the controller's instrument registered under the given name and casts it to the type
// the test drives. A missing name or a different type records a failure that names the instrument.
template <class T> T& instrument(WaveViewFixture& f, const char* name)
{
    auto* i = dynamic_cast<T*>(f.controller->instrumentForName(name));
    EXPECT_NE(i, nullptr) << name;
    return *i;
}

// The ruler band takes y 0 to 48, so the first lane spans 48 to 144 and its middle lies at 48 + 96
// / 2 = 96.
constexpr double kLane0 = 48 + 48; // the middle of the first lane
// The second lane spans 144 to 240, so its middle lies at 192.
constexpr double kLane1 = 48 + 96 + 48;

} // namespace

TEST(Selector, TapsPickTracksMoveThePlayheadAndClearWhatTheyFallOutside)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& selector = instrument<KRWaveViewSelector>(f, "Selector");
    f.position = 1;

    // At 0.01 s per pixel, x 300 is 3 s. A first tap on a track that is not yet selected only
    // selects the track.
    selector.viewWasTapped({ 300, kLane1 });
    EXPECT_EQ(c.selectedTrack(), f.tracks[1]);
    EXPECT_EQ(f.position, 1) << "selecting a track leaves the playhead";
    // The same tap on the track, now selected, moves the playhead to 3 s.
    selector.viewWasTapped({ 300, kLane1 });
    EXPECT_EQ(f.position, 3);

    // A VNTimeRange is a start and a length, so this selects 2 s to 4 s. The tap at 250 falls
    // inside it, and the one at 450 (4.5 s) falls outside.
    c.setSelectedRange({ 2, 2 });
    selector.viewWasTapped({ 250, kLane1 });
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 2, 2 })) << "inside the selection it stays";
    EXPECT_EQ(f.position, 2.5);
    selector.viewWasTapped({ 450, kLane1 });
    EXPECT_TRUE(KRWaveViewController::isEmptySelection(c.selectedRange()));
    EXPECT_EQ(f.position, 4.5);

    c.setSelectedRange({ 2, 2 });
    // y 10 lies in the ruler band. The tap clears both the track and the range, and puts the
    // playhead at x 100, that is 1 s.
    selector.viewWasTapped({ 100, 10 }); // the rulers
    EXPECT_EQ(c.selectedTrack(), nullptr);
    EXPECT_TRUE(KRWaveViewController::isEmptySelection(c.selectedRange()));
    EXPECT_EQ(f.position, 1);
}

TEST(Selector, HoldingOnASegmentSelectsItAndBringsItToTheFront)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& selector = instrument<KRWaveViewSelector>(f, "Selector");
    // addSegment takes the track index, the start and the length: back covers 1 to 3 s and front
    // covers 5 to 6 s. The segment added last comes first in the track's list.
    auto back = f.addSegment(1, 1, 2);
    auto front = f.addSegment(1, 5, 1);
    ASSERT_EQ(f.tracks[1]->segments()[0], front);

    // x 150 is 1.5 s, which lies inside back.
    EXPECT_FALSE(selector.segmentPressMayBegin({ 150, kLane1 })) << "the track is not selected yet";
    selector.viewWasTapped({ 150, kLane1 }); // what the 0.25 s press does first
    ASSERT_TRUE(selector.segmentPressMayBegin({ 150, kLane1 }));
    // The hold selects back and moves it to the head of the track's list. It also selects back's
    // range on both the controller and the session, and hands back to the segment editor.
    selector.viewWasPressedForAWhile({ 150, kLane1 });
    EXPECT_EQ(c.selectedSegment(), back);
    EXPECT_EQ(f.tracks[1]->segments()[0], back);
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 1, 2 }));
    EXPECT_EQ(f.session->selectedTrack(), f.tracks[1]);
    auto& editor = instrument<KRWaveViewSegmentEditor>(f, "SegmentEditor");
    EXPECT_EQ(editor.segment(), back);
    EXPECT_EQ(editor.track(), f.tracks[1]);

    // Once back's range is selected, a new segment press is refused inside that range, between the
    // segments (4 s) and on the other lane. At 5.5 s on lane 1 it falls in front, so it may begin.
    EXPECT_FALSE(selector.segmentPressMayBegin({ 150, kLane1 })) << "inside the selection: the menu's";
    EXPECT_FALSE(selector.segmentPressMayBegin({ 400, kLane1 })) << "no segment there";
    EXPECT_FALSE(selector.segmentPressMayBegin({ 550, kLane0 })) << "another track";
    EXPECT_TRUE(selector.segmentPressMayBegin({ 550, kLane1 }));
}

// Moving on after the hold selected a segment moves it, even from beside a trim handle, with
// the playhead left where it was; one undo puts it back.
TEST(Selector, MovingOnAfterTheHoldMovesTheSegmentInOneGesture)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& selector = instrument<KRWaveViewSelector>(f, "Selector");
    auto segment = f.addSegment(1, 1, 2);
    // y = kLane1 + 40 = 232 is 8 pixels above the second lane's bottom. x 110 is 1.1 s, just after
    // the segment's start at 1 s.
    const QPointF held { 110, kLane1 + 40 }; // within reach of the start's trim handle
    selector.viewWasTapped(held);
    // The tap only selected the track, so this is the playhead position the move must leave
    // untouched.
    const double position = f.position;
    selector.viewWasPressedForAWhile(held);
    ASSERT_EQ(c.selectedSegment(), segment);
    // Each move reports the press's current point. From x 110 to x 210 is 100 pixels, that is 1 s,
    // so the segment ends up covering 2 to 4 s.
    selector.heldPressMoved({ 160, kLane1 + 40 });
    selector.heldPressMoved({ 210, kLane1 + 40 });
    selector.heldPressEnded();
    EXPECT_EQ(segment->range(), (VNTimeRange { 2, 2 }));
    EXPECT_EQ(f.position, position);
    // One undo restores the start, which shows both moves were recorded as a single undo step.
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(segment->range(), (VNTimeRange { 1, 2 }));
}

TEST(TimeSelector, DragsSelectFromTheEdgeThatStaysAndNeverBelowZero)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& selector = instrument<KRWaveViewTimeSelector>(f, "TimeSelector");

    // The playhead marker at 10 s dragged to 4 s with no selection selects [4, 10].
    f.position = 10;
    // With the playhead at 10 s (x 1000), a press 10 pixels away may begin a drag, while one 23
    // pixels away may not.
    EXPECT_FALSE(selector.gestureRecognizerShouldBegin({ 1023, kLane0 }));
    ASSERT_TRUE(selector.gestureRecognizerShouldBegin({ 1010, kLane0 }));
    selector.beginDrag({ 1000, kLane0 });
    // updateDrag takes the offset from where the drag began, not from the last update. So -600
    // pixels is -6 s: the playhead lands on 10 - 6 = 4, and the range runs from there to the old
    // playhead at 10.
    selector.updateDrag(-300);
    selector.updateDrag(-600);
    EXPECT_EQ(f.position, 4);
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 4, 6 }));
    // On past the start: 0 at most.
    selector.beginDrag({ 400, kLane0 });
    // From the playhead at 4 s, -900 pixels would give -5 s, which is clamped to 0. The end at 10
    // s stays, so the range becomes {0, 10}.
    selector.updateDrag(-900);
    EXPECT_EQ(f.position, 0);
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 0, 10 })) << "the edge the playhead was not on stays";

    // A selection made by selecting a segment: its edges move, the other edge stays.
    auto segment = f.addSegment(0, 2, 3);
    c.setSelectedTrack(f.tracks[0]);
    c.setSelectedSegment(segment);
    c.setSelectedRange(segment->range()); // [2, 5), the playhead at 0
    // x 210 is 10 pixels after the start edge at 2 s, so the drag takes the Start mode.
    ASSERT_TRUE(selector.gestureRecognizerShouldBegin({ 210, kLane0 }));
    EXPECT_EQ(selector.timeSelectMode(), KRWaveViewTimeSelector::Start);
    selector.beginDrag({ 200, kLane0 });
    // Dragging +100 pixels moves the start from 2 to 3 s. The end stays at 5, which leaves a
    // length of 2.
    selector.updateDrag(100);
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 3, 2 }));
    // The offset is again measured from the drag's start at x 200, so -500 pixels would put the
    // start at -3 s.
    selector.updateDrag(-500); // past 0: the start stops there
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 0, 5 }));
    EXPECT_EQ(f.position, 0) << "the start edge leaves the playhead";
    // x 495 is 5 pixels before the end at 5 s. In this mode the end drags the playhead with it, so
    // -100 pixels puts both at 4 s.
    ASSERT_TRUE(selector.gestureRecognizerShouldBegin({ 495, kLane0 }));
    EXPECT_EQ(selector.timeSelectMode(), KRWaveViewTimeSelector::PlayheadOrEnd);
    selector.beginDrag({ 500, kLane0 });
    selector.updateDrag(-100);
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 0, 4 }));
    EXPECT_EQ(f.position, 4);
    EXPECT_GE(selector.anchor(), 0);
    // x 250 (2.5 s) is near neither edge, nor near the playhead, which now sits at x 400.
    EXPECT_FALSE(selector.gestureRecognizerShouldBegin({ 250, kLane0 }));
}

TEST(MenuPresenter, OpensNearThePlayheadOrInsideTheSelectionOnALane)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& presenter = instrument<KRWaveViewMenuPresenter>(f, "MenuPresenter");
    f.position = 3; // x 300

    // With nothing selected, a press may begin 20 pixels from the playhead's x 300 but not 40
    // pixels from it.
    EXPECT_FALSE(presenter.gestureRecognizerShouldBegin({ 340, kLane0 }));
    EXPECT_TRUE(presenter.gestureRecognizerShouldBegin({ 320, kLane0 }));
    // y 48 is the first lane's top edge, which gives a normalized value of 1. The press at x 320
    // (3.2 s) is near enough to the playhead that the menu takes 3 s and the playhead stays put.
    ASSERT_TRUE(presenter.viewDidPressForAWhile({ 320, 48 }));
    ASSERT_NE(presenter.presentedMenu(), nullptr);
    EXPECT_EQ(presenter.presentedMenu()->position(), 3) << "near the playhead it acts there";
    EXPECT_EQ(presenter.presentedMenu()->normalizedValue(), 1.0f) << "the lane's top";
    EXPECT_EQ(f.position, 3);

    // This selects 5 s to 7 s. x 600 (6 s) lies inside it and far from the playhead at 3 s.
    c.setSelectedRange({ 5, 2 });
    EXPECT_TRUE(presenter.gestureRecognizerShouldBegin({ 600, kLane1 }));
    // y 216 is 72 pixels into the second lane (144 to 240). The normalized value is therefore 1 -
    // 72 / 96 = 0.25, counted up from the lane's bottom.
    ASSERT_TRUE(presenter.viewDidPressForAWhile({ 600, 48 + 96 + 72 }));
    EXPECT_EQ(f.position, 6) << "inside the selection the playhead moves to the press";
    EXPECT_EQ(presenter.presentedMenu()->position(), 6);
    EXPECT_FLOAT_EQ(presenter.presentedMenu()->normalizedValue(), 0.25f);

    // y 241 is one pixel below the second lane's bottom at 240.
    EXPECT_FALSE(presenter.viewDidPressForAWhile({ 600, 48 + 2 * 96 + 1 })) << "below the last lane";
    EXPECT_FALSE(presenter.viewDidPressForAWhile({ 600, 10 })) << "on the rulers";
    // While the controller's animation runs, the press is refused.
    c.startAnimation();
    EXPECT_FALSE(presenter.gestureRecognizerShouldBegin({ 600, kLane1 })) << "not while flinging";
    c.stopAnimation();
}

namespace {

// The Menu key as X11 hands it to the control holding the keyboard, before the key itself.
void menuKey(QWidget* w)
{
    // The event carries the Keyboard reason and the widget's centre, in both widget and global
    // coordinates. It is delivered straight to the widget, with no key events before it.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, w->rect().center(), w->mapToGlobal(w->rect().center()));
    QApplication::sendEvent(w, &event);
}

// This sends a real key press and release, so the widget's own key handling has to open the menu.
void shiftF10(QWidget* w) { QTest::keyClick(w, Qt::Key_F10, Qt::ShiftModifier); }

// The wave view in the active window, the keyboard on the timeline.
QWidget* focusedTimeline(WaveViewFixture& f)
{
    // The window is shown and made active first, because keyboard focus only holds in a visible,
    // active window.
    QWidget* window = f.controller->view();
    window->show();
    QApplication::setActiveWindow(window);
    QWidget* timeline = f.controller->glView();
    timeline->setFocus();
    EXPECT_TRUE(timeline->hasFocus());
    return timeline;
}

} // namespace

// The keyboard's right-click: at the selected segment (at the playhead while that lies in it,
// else at its start, where the playhead moves), else at the playhead; brought into sight,
// with the keyboard on the menu's first row, and back on the timeline after Escape.
TEST(MenuPresenter, TheMenuKeyAndShiftF10OpenItAtTheSelectedSegmentElseAtThePlayhead)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto& presenter = instrument<KRWaveViewMenuPresenter>(f, "MenuPresenter");
    // The segment on the second track covers 5 to 7 s.
    const auto segment = f.addSegment(1, 5, 2);
    QWidget* timeline = focusedTimeline(f);
    // Each case gives a label, whether the segment is selected first, the playhead before the key,
    // the view's time offset, and the key that opens the menu. It also gives the position that
    // both the menu and the playhead must end at, and the object name of the row that must get the
    // keyboard.
    struct Case {
        const char* what;
        bool segmentSelected;
        double playhead;
        double timeOffset;
        void (*key)(QWidget*);
        double position;
        const char* firstRow;
    };
    for (const Case& k : {
             Case { "nothing selected: at the playhead", false, 3, 0, menuKey, 3, "menuRow.split" },
             Case { "the playhead outside the segment: at its start", true, 3, 0, shiftF10, 5, "menuRow.cut" },
             Case { "the playhead in the segment: there", true, 6.5, 0, menuKey, 6.5, "menuRow.cut" },
             Case { "the segment scrolled away: brought back", true, 3, 40, shiftF10, 5, "menuRow.cut" },
         }) {
        SCOPED_TRACE(k.what);
        // Each case starts with no range, segment or track selected, so nothing carries over from
        // the previous case.
        c.resetSelection();
        c.setSelectedTrack(nullptr);
        if (k.segmentSelected) {
            c.setSelectedTrack(f.tracks[1]);
            c.selectSegment(f.tracks[1], segment);
        }
        f.position = k.playhead;
        // An offset of 40 s puts the segment's start at (5 - 40) / 0.01 = -3500 pixels, off the
        // left of the view.
        c.setTimeOffset(k.timeOffset);
        k.key(timeline);
        // Draining the loop lets the menu and its popover finish appearing before they are
        // checked.
        f.loop.drain();

        // The QPointer turns null if the menu is destroyed, which the check after Escape relies
        // on.
        QPointer<KRWaveViewTrackMenuController> menu = presenter.presentedMenu();
        ASSERT_NE(menu, nullptr);
        VNPopoverController* popover = VNPopoverController::popoverControllerOf(menu);
        ASSERT_TRUE(popover && popover->isPopoverVisible());
        EXPECT_EQ(menu->position(), k.position);
        EXPECT_EQ(f.position, k.position) << "the menu acts where the playhead is";
        EXPECT_EQ(menu->normalizedValue(), 0.5f) << "it points at the lane's middle";
        // The menu's position must be in sight. In the scrolled case, the view has to move so that
        // (5 - offset) / 0.01 lands within its width.
        const double x = (k.position - c.timeOffset()) / c.timeScale();
        EXPECT_TRUE(x >= 0 && x < c.glView()->width()) << x;
        EXPECT_EQ(c.selectedSegment(), k.segmentSelected ? segment : nullptr);
        // This holds only in the cases that selected the segment's track themselves.
        EXPECT_EQ(c.selectedTrack() != nullptr, k.segmentSelected) << "opening it selects no track";
        const QWidget* row = menu->view()->findChild<QWidget*>(k.firstRow);
        ASSERT_NE(row, nullptr);
        // Focus may rest on a child of the row, so either the row or any of its descendants
        // counts.
        EXPECT_TRUE(row == QApplication::focusWidget() || row->isAncestorOf(QApplication::focusWidget()));

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        f.loop.drain();
        // Escape may either destroy the menu or only hide its popover; both count as closed.
        EXPECT_TRUE(!menu || !popover->isPopoverVisible());
        EXPECT_EQ(QApplication::focusWidget(), timeline);
    }
}

// A session without tracks has no lane to open it on: the status line says so.
TEST(MenuPresenter, TheMenuKeyWithoutTracksSaysWhyNothingOpens)
{
    WaveViewFixture f(0);
    std::vector<std::string> statuses;
    // std::exchange installs a collector for status messages and keeps the hook it replaces, which
    // is put back at the end of the test.
    auto previous = std::exchange(
        UserInterfaceHooks::installed().statusShown, [&](const std::string& message) { statuses.push_back(message); });
    auto& presenter = instrument<KRWaveViewMenuPresenter>(f, "MenuPresenter");
    QWidget* timeline = focusedTimeline(f);
    shiftF10(timeline);
    EXPECT_EQ(presenter.presentedMenu(), nullptr);
    // Exactly one status message is shown, and no menu opens.
    EXPECT_EQ(statuses, std::vector<std::string> { "There are no tracks: add one first" });
    EXPECT_EQ(QApplication::focusWidget(), timeline);
    UserInterfaceHooks::installed().statusShown = std::move(previous);
}
