// Editing on the real wave view with the mouse and the keyboard, as a user does it, judged on
// the model; and one frame of the overlays.

#include "../../SessionGraph/GraphTestSupport.h"
#include "../WaveViewFixture.h"
#include "KRAudioPasteboard.h"
#include "KROpenGLView.h"
#include "KRWaveViewMenuPresenter.h"
#include "KRWaveViewTrackMenuController.h"
#include "SettledLayout.h"
#include "VNPopoverController.h"

#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

struct EditedWaveView : WaveViewFixture {
    std::shared_ptr<KRAudioSegment> segment;
    QWidget* view = nullptr;

    EditedWaveView()
        : WaveViewFixture(2, QSize(1000, 600))
    {
        static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
        (void)driver;
        model.undo().undoManager()->removeAllActions();
        KRAudioPasteboard::sharedPasteboard().reset();
        const StreamDescription format = *tracks[0]->format();
        segment = GraphTest::audioSegment(format, { GraphTest::stairs16(2000) }, 1); // [1, 3)
        tracks[0]->addSegment(segment);
        loop.drain();
        EXPECT_TRUE(TestSupport::showSettled(controller->view()));
        controller->viewDidAppear(false);
        view = controller->glView();
    }
    ~EditedWaveView() { KRAudioPasteboard::sharedPasteboard().reset(); }

    // The keys go to the timeline while it has the focus (no window manager activates it here).
    void focus()
    {
        QApplication::setActiveWindow(view->window());
        view->setFocus();
        EXPECT_TRUE(view->hasFocus());
    }

    // A left-button drag in steps of 5 points, the modifiers held throughout.
    void drag(QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mousePress(view, Qt::LeftButton, modifiers, from);
        for (int i = 1; i <= 10; ++i) {
            const QPointF at = QPointF(from) + QPointF(to - from) * (i / 10.0);
            QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, modifiers);
            QApplication::sendEvent(view, &move);
        }
        QTest::mouseRelease(view, Qt::LeftButton, modifiers, to);
        loop.drain(); // the event is over: one undo step
    }
    void key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(view, Qt::Key(key), modifiers);
        loop.drain();
    }
};

} // namespace

TEST(TimelineEditingDisplay, HoldSelectTrimMoveWithAndWithoutSnapAndUndoByKey)
{
    EditedWaveView f;
    // Holding the button on the segment selects its track at 0.25 s, then it at 0.5 s.
    QTest::mousePress(f.view, Qt::LeftButton, {}, QPoint(200, 96));
    f.loop.advance(0.3);
    f.loop.advance(0.3);
    QTest::mouseRelease(f.view, Qt::LeftButton, {}, QPoint(200, 96));
    f.loop.drain();
    ASSERT_EQ(f.controller->selectedTrack(), f.tracks[0]);
    ASSERT_EQ(f.controller->selectedSegment(), f.segment);
    ASSERT_NE(f.controller->instrumentForName("SegmentEditor"), nullptr);

    // The start handle dragged 30 points right: the start and the read offset move together.
    f.drag(QPoint(101, 143), QPoint(131, 143));
    EXPECT_NEAR(f.segment->range().location, 1.3, 1e-9);
    EXPECT_NEAR(f.segment->range().duration, 1.7, 1e-9);
    EXPECT_NEAR(f.segment->phase(), 0.3, 1e-9);

    // Moved to 3 points before the beat at 2 s it snaps there; with Alt (a second finger) not.
    f.drag(QPoint(200, 96), QPoint(267, 96));
    EXPECT_NEAR(f.segment->range().location, 2.0, 1e-9);
    f.focus();
    f.key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_NEAR(f.segment->range().location, 1.3, 1e-9);
    f.drag(QPoint(200, 96), QPoint(267, 96), Qt::AltModifier);
    EXPECT_NEAR(f.segment->range().location, 1.97, 1e-9);

    // Undo twice more: the trim goes too, range and phase together; redo brings it back.
    f.key(Qt::Key_Z, Qt::ControlModifier);
    f.key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(f.segment->range(), (VNTimeRange { 1, 2 }));
    EXPECT_EQ(f.segment->phase(), 0);
    f.key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NEAR(f.segment->phase(), 0.3, 1e-9);

    // A click outside the selection on the track drops the selection and the editor.
    QTest::mouseClick(f.view, Qt::LeftButton, {}, QPoint(700, 96));
    EXPECT_EQ(f.controller->selectedSegment(), nullptr);
    EXPECT_EQ(f.controller->instrumentForName("SegmentEditor"), nullptr);
    EXPECT_EQ(f.position, 7);
}

TEST(TimelineEditingDisplay, KeysCopyPasteSplitAndDeleteOnTheFocusedTimeline)
{
    EditedWaveView f;
    f.controller->setSelectedTrack(f.tracks[0]);
    f.focus();

    // A playhead drag selects [1.5, 2.5) on the selected track.
    f.position = 1.5;
    f.drag(QPoint(150, 96), QPoint(250, 96));
    ASSERT_EQ(f.controller->selectedRange(), (VNTimeRange { 1.5, 1 }));
    f.key(Qt::Key_C, Qt::ControlModifier);
    ASSERT_FALSE(KRAudioPasteboard::sharedPasteboard().empty());
    f.position = 5;
    f.key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(f.tracks[0]->segments().size(), 2u);
    EXPECT_EQ(f.tracks[0]->segments()[0]->range(), (VNTimeRange { 5, 1 }));

    f.position = 2;
    f.key(Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(f.tracks[0]->segments().size(), 3u);
    f.controller->setSelectedRange({ 5, 1 });
    f.key(Qt::Key_Delete);
    EXPECT_EQ(f.tracks[0]->segments().size(), 2u);
    for (int i = 0; i < 3; ++i)
        f.key(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(f.tracks[0]->segments().size(), 1u);
    EXPECT_EQ(f.tracks[0]->segments()[0], f.segment);
}

TEST(TimelineEditingDisplay, ARightClickNearThePlayheadOpensTheEditPopover)
{
    EditedWaveView f;
    f.controller->setSelectedTrack(f.tracks[0]);
    f.position = 4; // x 400
    auto* presenter = dynamic_cast<KRWaveViewMenuPresenter*>(f.controller->instrumentForName("MenuPresenter"));
    ASSERT_NE(presenter, nullptr);
    QTest::mouseClick(f.view, Qt::RightButton, {}, QPoint(600, 96));
    EXPECT_EQ(presenter->presentedMenu(), nullptr) << "away from the playhead and any selection";
    QTest::mouseClick(f.view, Qt::RightButton, {}, QPoint(410, 96));
    KRWaveViewTrackMenuController* menu = presenter->presentedMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(f.position, 4) << "a right-click neither taps nor scrubs";
    VNPopoverController* popover = VNPopoverController::popoverControllerOf(menu);
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isPopoverVisible());
    EXPECT_TRUE(menu->view()->isVisible());
    popover->dismissPopoverAnimated(false);
}

TEST(TimelineEditingDisplay, TheSegmentOutlineAndAutomationDotsAreDrawn)
{
    EditedWaveView f;
    f.tracks[1]->addAutomationMark({ 2.0f, 0.5f }, "volume"); // a dot at (200, 48 + 96 + 48)
    f.controller->setSelectedTrack(f.tracks[0]);
    f.controller->setSelectedSegment(f.segment);
    f.loop.drain();
    const QImage frame = f.controller->glView()->grabFramebuffer();
    if (qEnvironmentVariableIsSet("TESSARO2_SAVE_FRAMES"))
        frame.save("timeline-editing.png");
    // A line lands on one of the two pixels around its coordinate: the one that shows it most.
    const auto most = [&frame](QPoint a, QPoint b, auto score) {
        const QColor first = frame.pixelColor(a), second = frame.pixelColor(b);
        return score(first) >= score(second) ? first : second;
    };
    const auto blueness = [](QColor c) { return c.blue() - c.red(); };
    const auto redness = [](QColor c) { return c.red() - c.green(); };
    const QColor outline = most(QPoint(99, 120), QPoint(100, 120), blueness);
    EXPECT_GT(blueness(outline), 60) << "the outline's blue on the left edge";
    const QColor dot = frame.pixelColor(200, 48 + 96 + 48);
    EXPECT_GT(dot.red(), 110);
    EXPECT_LT(dot.green(), 60);
    const QColor held = most(QPoint(700, 48 + 96 + 47), QPoint(700, 48 + 96 + 48), redness);
    EXPECT_GT(redness(held), 40) << "the last value holds to the right edge";
}
