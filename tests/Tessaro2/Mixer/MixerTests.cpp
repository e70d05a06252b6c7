// The mixer: layout and names, adding by holding NEW TRACK, editing (reorder, delete),
// following undo and session changes.

#include "MixerFixture.h"

#include "KRMixerViewController.h"
#include "KRTrackOutputViewController.h"
#include "KRTrackViewController.h"

#include "KRDragButton.h"
#include "VNButton.h"
#include "VNPopoverController.h"
#include "VNSlidingButton.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

namespace {

class MixerTest : public MixerFixture {
protected:
    void SetUp() override
    {
        MixerFixture::SetUp();
        mixer = std::make_unique<KRMixerViewController>(*model);
    }
    void TearDown() override
    {
        mixer.reset();
        MixerFixture::TearDown();
    }
    std::vector<int> stripXs() const
    {
        std::vector<int> xs;
        for (KRBusViewController* strip : mixer->strips())
            xs.push_back(strip->view()->x());
        return xs;
    }
    std::vector<QString> titles() const
    {
        std::vector<QString> names;
        for (KRBusViewController* strip : mixer->strips())
            names.push_back(strip->stripTitle());
        return names;
    }
    KRTrackViewController* trackStrip(size_t index) const
    {
        return qobject_cast<KRTrackViewController*>(mixer->strips().at(index));
    }
    // Drags a strip in editing by its header to x, as the mouse would.
    void dragTo(KRBusViewController* strip, int x)
    {
        strip->trackWasDragged(QPointF(x - strip->view()->x(), 7));
        strip->trackDidEndDrag();
    }
    std::unique_ptr<KRMixerViewController> mixer;
    const int W = KRBusViewController::kWidth;
};

} // namespace

TEST_F(MixerTest, BusStripsComeFirstThenTracksThenNewTrack)
{
    auto drums = model->addBus("");
    auto keys = model->addBus("");
    auto one = addTrack();
    auto two = addTrack();
    auto three = addTrack();
    model->setTrackOutput(one, drums->name());
    model->setSends({ keys->name() }, two);
    drain();
    ASSERT_TRUE(model->showsBuses());
    ASSERT_EQ(mixer->strips().size(), 5u);
    EXPECT_EQ(stripXs(), (std::vector<int> { 0, W, 2 * W, 3 * W, 4 * W }));
    EXPECT_EQ(titles(), (std::vector<QString> { "BUS 1", "BUS 2", "TRACK 1", "TRACK 2", "TRACK 3" }));
    EXPECT_EQ(mixer->strips()[0]->bus(), drums);
    ASSERT_NE(mixer->newTrackStrip(), nullptr);
    EXPECT_EQ(mixer->newTrackStrip()->view()->x(), 5 * W);
    EXPECT_NEAR(mixer->newTrackAlpha(), 0.1, 1e-9);
    EXPECT_EQ(mixer->contentView()->width(), 6 * W);

    model->setShowsBuses(false);
    drain();
    ASSERT_EQ(mixer->strips().size(), 3u);
    EXPECT_EQ(stripXs(), (std::vector<int> { 0, W, 2 * W }));
    EXPECT_EQ(mixer->strips()[0]->bus(), one);
}

// Strips take the mixer's height: a taller mixer gives the fader and meters the room, a
// shorter one takes it from them and, under 450 or where the fader would lose its least
// travel otherwise, closes up the rows above the fader, down to the strip's least height,
// which keeps the fader's least travel; below it the mixer scrolls up and down. At every
// height each control lies inside the strip and clear of the others (a value label apart,
// which lies over its control).
TEST_F(MixerTest, StripsTakeTheHeightTheyAreGiven)
{
    addTrack();
    auto* scroll = qobject_cast<QScrollArea*>(mixer->view());
    ASSERT_TRUE(scroll);
    scroll->show();
    const int least = KRBusViewController::minimumHeight();
    for (int height : { 900, 380, 600, 460, 300, least + 1, 449, least - 1, 480, 600 }) {
        SCOPED_TRACE(height);
        scroll->resize(800, height);
        QCoreApplication::processEvents();
        const int given = std::max(scroll->viewport()->height(), least);
        std::vector<KRBusViewController*> strips = mixer->strips();
        strips.push_back(mixer->newTrackStrip());
        for (KRBusViewController* strip : strips)
            EXPECT_EQ(strip->view()->height(), given);
        EXPECT_EQ(mixer->contentView()->height(), given);
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), scroll->viewport()->height() < least);
        if (scroll->verticalScrollBar()->isVisible()) {
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), least - scroll->viewport()->height());
        }
        QWidget* strip = trackStrip(0)->view();
        auto* fader = strip->findChild<VNSlidingButton*>("volumeButton");
        QLabel* title = trackStrip(0)->lblTrackTitle();
        const int regularFader = 250 + given - KRBusViewController::kHeight;
        if (given >= 450 && regularFader - fader->thumbRect().height() >= KRBusViewController::kMinimumFaderTravel) {
            EXPECT_EQ(fader->height(), regularFader);
        }
        EXPECT_GE(fader->height() - fader->thumbRect().height(), KRBusViewController::kMinimumFaderTravel);
        EXPECT_GT(title->y(), fader->geometry().bottom());
        std::vector<QWidget*> controls;
        for (QWidget* child : strip->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child->isVisibleTo(strip) && !child->objectName().endsWith("VolumeIndicator"))
                controls.push_back(child);
        for (QWidget* control : controls) {
            EXPECT_TRUE(strip->rect().contains(control->geometry())) << control->objectName().toStdString();
            for (QWidget* other : controls)
                if (other != control) {
                    EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                        << control->objectName().toStdString() << " and " << other->objectName().toStdString();
                }
        }
    }
}

// A mixer lower than its strips scrolls up and down: the wheel over it moves the strips
// sideways, with Shift up and down; a fader that takes the keyboard comes whole into sight,
// the last strip's too.
TEST_F(MixerTest, AMixerLowerThanItsStripsScrollsUpAndDown)
{
    for (int i = 0; i < 6; ++i)
        addTrack();
    auto* scroll = qobject_cast<QScrollArea*>(mixer->view());
    ASSERT_TRUE(scroll);
    scroll->resize(2 * W + 20, 300);
    scroll->show();
    QCoreApplication::processEvents();
    scroll->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(scroll));
    QScrollBar* across = scroll->horizontalScrollBar();
    QScrollBar* down = scroll->verticalScrollBar();
    ASSERT_TRUE(down->isVisible());
    auto wheel = [&](Qt::KeyboardModifiers modifiers) {
        across->setValue(0);
        down->setValue(0);
        const QPointF at(5, 5);
        QWheelEvent event(at, scroll->viewport()->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, modifiers,
            Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(scroll->viewport(), &event);
        return std::make_pair(across->value(), down->value());
    };
    EXPECT_EQ(wheel(Qt::NoModifier), std::make_pair(120, 0));
    EXPECT_EQ(wheel(Qt::ShiftModifier), std::make_pair(0, std::min(120, down->maximum())));

    across->setValue(0);
    down->setValue(0);
    VNSlidingButton* fader = mixer->strips().back()->volumeButton();
    fader->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(fader->hasFocus());
    EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(fader->mapTo(scroll->viewport(), QPoint()), fader->size())));
}

TEST_F(MixerTest, LongTrackNamesAreShortenedToTheLabel)
{
    addTrack(KRTrackTypeMono, "Guitar");
    QLabel* label = trackStrip(0)->lblTrackTitle();
    const QFontMetrics metrics(label->font());
    label->setFixedWidth(metrics.horizontalAdvance("Gtr") + 1);
    mixer->reinitializeTracks(false);
    EXPECT_EQ(label->text(), "Gtr");
    label->setFixedWidth(metrics.horizontalAdvance("G") + 1);
    mixer->reinitializeTracks(false);
    EXPECT_EQ(label->text(), "G.....r");
}

// Holding NEW TRACK adds a mono track; the first one takes the microphone and is armed,
// a second does not. Releasing early adds nothing.
TEST_F(MixerTest, HoldingNewTrackAddsATrack)
{
    VNAnimation::setTimeScale(1);
    VNButton* button = mixer->newTrackStrip()->view()->findChild<VNButton*>("newTrackButton");
    ASSERT_NE(button, nullptr);
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    VNAnimation::setTimeScale(0);
    drain();
    EXPECT_TRUE(session->tracks().empty());
    EXPECT_NEAR(mixer->newTrackAlpha(), 0.1, 1e-9);

    QTest::mousePress(button, Qt::LeftButton);
    drain();
    ASSERT_EQ(session->tracks().size(), 1u);
    EXPECT_EQ(session->tracks()[0]->type(), KRTrackTypeMono);
    EXPECT_EQ(session->tracks()[0]->input(), std::optional<std::string>("mic"));
    EXPECT_TRUE(session->tracks()[0]->recordable());
    ASSERT_EQ(mixer->strips().size(), 1u);
    EXPECT_NEAR(mixer->newTrackAlpha(), 0.1, 1e-9);

    mixer->newTrackAction()->trigger();
    drain();
    ASSERT_EQ(session->tracks().size(), 2u);
    EXPECT_EQ(session->tracks()[1]->input(), std::nullopt);
    EXPECT_FALSE(session->tracks()[1]->recordable());
}

TEST_F(MixerTest, TheNewTrackStripGoesAtTheStripLimit)
{
    for (unsigned i = 0; i + 1 < KRModel::maxTracksNumber(); ++i)
        model->addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100));
    drain();
    EXPECT_NE(mixer->newTrackStrip(), nullptr);
    model->addBus("A");
    model->setShowsBuses(true);
    drain();
    EXPECT_EQ(mixer->strips().size(), 96u);
    EXPECT_EQ(mixer->newTrackStrip(), nullptr);
    model->setShowsBuses(false);
    drain();
    EXPECT_NE(mixer->newTrackStrip(), nullptr);
}

// A held header puts a track strip into editing (a bus strip's does nothing); dragging
// reorders the session's tracks, renames untitled strips and never lands among buses.
TEST_F(MixerTest, DraggingAStripReordersTheTracks)
{
    auto bus = model->addBus("B");
    auto one = addTrack();
    auto two = addTrack();
    auto three = addTrack();
    model->setShowsBuses(true);
    drain();
    mixer->strips()[0]->edit();
    EXPECT_EQ(mixer->editedStrip(), nullptr) << "bus strips do not edit";

    KRTrackViewController* second = trackStrip(2);
    second->trackHeader()->sendActions(KRDragButton::LongPressEvent);
    ASSERT_EQ(mixer->editedStrip(), second);
    EXPECT_TRUE(mixer->deleteTrackAction()->isEnabled());
    EXPECT_TRUE(trackStrip(1)->view()->testAttribute(Qt::WA_TransparentForMouseEvents));
    trackStrip(1)->edit();
    EXPECT_EQ(mixer->editedStrip(), second) << "one strip at a time";
    // Held again (or right-clicked), the strip in editing stays in it: it still drags.
    second->trackHeader()->sendActions(KRDragButton::LongPressEvent);
    EXPECT_TRUE(second->isEditingStarted());
    EXPECT_EQ(mixer->editedStrip(), second);

    dragTo(second, W / 3);
    EXPECT_EQ(session->tracks(), (std::vector<std::shared_ptr<KRSoundTrack>> { two, one, three }))
        << "dropped in the bus area: right after the last bus";
    EXPECT_EQ(second->view()->x(), W);
    EXPECT_EQ(titles(), (std::vector<QString> { "B", "TRACK 1", "TRACK 2", "TRACK 3" }));
    EXPECT_EQ(mixer->strips()[1], second);

    dragTo(second, 9 * W);
    EXPECT_EQ(session->tracks(), (std::vector<std::shared_ptr<KRSoundTrack>> { one, three, two }))
        << "past the end: last";
    EXPECT_EQ(second->view()->x(), 3 * W);
    EXPECT_EQ(mixer->deleteButton()->x(), 4 * W);

    mixer->moveLeftAction()->trigger();
    EXPECT_EQ(session->tracks(), (std::vector<std::shared_ptr<KRSoundTrack>> { one, two, three }));
    EXPECT_EQ(mixer->editedStrip(), second) << "still editing after a drop";

    mixer->cancelEditingAction()->trigger();
    EXPECT_EQ(mixer->editedStrip(), nullptr);
    EXPECT_FALSE(second->isEditingStarted());
    EXPECT_FALSE(trackStrip(1)->view()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(stripXs(), (std::vector<int> { 0, W, 2 * W, 3 * W }));
    EXPECT_EQ(mixer->deleteButton(), nullptr);
}

// Deleting asks first; the strip goes, NEW TRACK moves left, and an undo brings the
// track and its strip back in place.
TEST_F(MixerTest, DeletingFollowsConfirmationAndUndo)
{
    auto one = addTrack();
    auto two = addTrack();
    trackStrip(0)->trackHeader()->sendActions(KRDragButton::LongPressEvent);
    ASSERT_EQ(mixer->editedStrip(), trackStrip(0));
    mixer->deleteTrackAction()->trigger();
    answerAlert(0);
    EXPECT_EQ(session->tracks().size(), 2u);
    EXPECT_EQ(mixer->editedStrip(), trackStrip(0)) << "Cancel keeps editing";

    mixer->deleteEditedTrack();
    ASSERT_EQ(alerts.back()->title(), "Delete Track");
    answerAlert(1);
    EXPECT_EQ(session->tracks(), (std::vector<std::shared_ptr<KRSoundTrack>> { two }));
    EXPECT_EQ(mixer->editedStrip(), nullptr);
    ASSERT_EQ(mixer->strips().size(), 1u);
    EXPECT_EQ(mixer->strips()[0]->bus(), two);
    EXPECT_EQ(mixer->newTrackStrip()->view()->x(), W);

    model->undo().undoManager()->undo();
    drain();
    ASSERT_EQ(mixer->strips().size(), 2u);
    EXPECT_EQ(mixer->strips()[0]->bus(), one);
    EXPECT_EQ(titles(), (std::vector<QString> { "TRACK 1", "TRACK 2" }));
    EXPECT_EQ(mixer->newTrackStrip()->view()->x(), 2 * W);
}

// A session change while a strip is in editing ends editing before the strip goes.
TEST_F(MixerTest, ASessionChangeEndsEditingFirst)
{
    addTrack();
    trackStrip(0)->trackHeader()->sendActions(KRDragButton::LongPressEvent);
    ASSERT_NE(mixer->editedStrip(), nullptr);
    auto other = std::make_shared<KRSoundSession>(44100, 16, "");
    model->setCurrentSession(other);
    drain();
    EXPECT_EQ(mixer->editedStrip(), nullptr);
    EXPECT_TRUE(mixer->strips().empty());
    mixer->cancel(); // nothing dangling to touch
    mixer->deleteEditedTrack();
    EXPECT_TRUE(alerts.empty());
}

TEST_F(MixerTest, ScrollingRestsOnStripBoundaries)
{
    addTrack();
    EXPECT_DOUBLE_EQ(mixer->targetContentOffset(W * 1.4), W);
    EXPECT_DOUBLE_EQ(mixer->targetContentOffset(W * 1.5), 2.0 * W);
}

TEST_F(MixerTest, AStripForTheTimelineIsNamedAndHasNoDelegate)
{
    auto bus = model->addBus("");
    auto track = addTrack(KRTrackTypeMono, "Bass");
    std::unique_ptr<KRBusViewController> trackStripForRoot(KRMixerViewController::stripForBus(*model, track));
    std::unique_ptr<KRBusViewController> busStrip(KRMixerViewController::stripForBus(*model, bus));
    EXPECT_EQ(trackStripForRoot->stripTitle(), "TRACK 1");
    EXPECT_EQ(qobject_cast<KRTrackViewController*>(trackStripForRoot.get())->lblTrackTitle()->text(), "Bass");
    EXPECT_EQ(busStrip->stripTitle(), "BUS 1");
    trackStripForRoot->edit();
    EXPECT_FALSE(trackStripForRoot->isEditingStarted());
}

// The timeline shows a strip alone in a scroll area: the strip takes the area's height, down
// to its least, as the mixer's strips take the mixer's.
TEST_F(MixerTest, AStripInAScrollAreaTakesItsHeight)
{
    auto track = addTrack(KRTrackTypeMono, "Bass");
    QScrollArea holder;
    holder.setFrameShape(QFrame::NoFrame);
    holder.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    holder.resize(KRBusViewController::kWidth, 360);
    std::unique_ptr<KRBusViewController> strip(KRMixerViewController::stripForBus(*model, track));
    holder.setWidget(strip->view());
    holder.show();
    for (int height : { 360, 700, 300 }) {
        SCOPED_TRACE(height);
        holder.resize(KRBusViewController::kWidth, height);
        QCoreApplication::processEvents();
        EXPECT_EQ(strip->view()->height(), std::max(height, KRBusViewController::minimumHeight()));
        EXPECT_EQ(holder.verticalScrollBar()->isVisible(), height < KRBusViewController::minimumHeight());
    }
    holder.takeWidget();
}

// The mouse: a right-click on a header starts editing (the twin of holding it), then a
// drag of the header carries the strip to its new place.
TEST_F(MixerTest, TheMouseRearrangesAStrip)
{
    auto one = addTrack();
    auto two = addTrack();
    auto three = addTrack();
    KRTrackViewController* first = trackStrip(0);
    KRDragButton* header = first->trackHeader();
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), header->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(header, &menu);
    ASSERT_EQ(mixer->editedStrip(), first);

    auto send = [&](QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
        const QPointF local = header->mapFromGlobal(global);
        QMouseEvent event(type, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(header, &event);
    };
    const QPointF start = header->mapToGlobal(QPointF(10, 10));
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (int dx = 20; dx <= 2 * W; dx += 20)
        send(QEvent::MouseMove, start + QPointF(dx, 3), Qt::LeftButton);
    send(QEvent::MouseMove, start + QPointF(2 * W, 3), Qt::LeftButton);
    EXPECT_EQ(first->view()->y(), 0) << "strips only move sideways";
    send(QEvent::MouseButtonRelease, start + QPointF(2 * W, 3), Qt::NoButton);
    EXPECT_EQ(session->tracks(), (std::vector<std::shared_ptr<KRSoundTrack>> { two, three, one }));
    EXPECT_EQ(first->view()->x(), 2 * W);
    EXPECT_EQ(stripXs(), (std::vector<int> { 0, W, 2 * W }));
}

// The keyboard's twins of the right-click on the header holding the keyboard: the Menu key
// (a context-menu event of reason Keyboard, as X11 sends it) and Shift+F10.
TEST_F(MixerTest, TheMenuKeyAndShiftF10OnAHeaderStartEditing)
{
    addTrack();
    addTrack();
    QWidget* window = mixer->view();
    window->show();
    QApplication::setActiveWindow(window);
    for (const bool menuKey : { true, false }) {
        SCOPED_TRACE(menuKey ? "the Menu key" : "Shift+F10");
        KRTrackViewController* strip = trackStrip(menuKey ? 0 : 1);
        KRDragButton* header = strip->trackHeader();
        header->setFocus();
        ASSERT_TRUE(header->hasFocus());
        if (menuKey) {
            const QPoint at = header->rect().center();
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, header->mapToGlobal(at));
            QApplication::sendEvent(header, &menu);
        } else {
            QTest::keyClick(header, Qt::Key_F10, Qt::ShiftModifier);
        }
        EXPECT_EQ(mixer->editedStrip(), strip);
        mixer->cancelEditingAction()->trigger();
        ASSERT_EQ(mixer->editedStrip(), nullptr);
    }
}

// A send that brings the bus strips in (they go first) leaves the strip whose routing is
// open where it was on the screen, and its popover beside it, arrow and all; once the
// popover has gone, routing changes lay the strips out as before.
TEST_F(MixerTest, ARoutingChangeKeepsTheStripBeingRoutedAndItsPopoverInPlace)
{
    auto reverb = model->addBus("Reverb");
    auto delay = model->addBus("Delay");
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    for (int i = 0; i < 4; ++i)
        tracks.push_back(addTrack());
    ASSERT_FALSE(model->showsBuses());
    QWidget window;
    window.resize(5 * W, 700);
    mixer->view()->setParent(&window);
    mixer->view()->setGeometry(window.rect());
    window.show();
    QCoreApplication::processEvents();

    KRTrackViewController* last = trackStrip(3);
    QTest::mouseClick(last->outputButton(), Qt::LeftButton);
    VNPopoverController* popover = nullptr;
    for (QWidget* child : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (auto* shown = qobject_cast<VNPopoverController*>(VNViewController::controllerOfView(child)))
            popover = shown;
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(popover->isPopoverVisible());
    const QPoint button = last->outputButton()->mapTo(&window, QPoint());
    const QRect frame = popover->popoverView()->geometry();
    ASSERT_TRUE(popover->topArrowView()->isVisible() || popover->bottomArrowView()->isVisible());

    auto screen = std::make_unique<KRTrackOutputViewController>(*model, tracks[3]);
    screen->addSend(delay);
    drain();
    ASSERT_TRUE(model->showsBuses());
    ASSERT_EQ(mixer->strips().size(), 6u);
    EXPECT_EQ(mixer->strips()[5], last);
    EXPECT_EQ(last->view()->x(), 5 * W);
    EXPECT_EQ(last->outputButton()->mapTo(&window, QPoint()), button);
    EXPECT_TRUE(mixer->scrollView()->viewport()->rect().contains(
        QRect(last->view()->mapTo(mixer->scrollView()->viewport(), QPoint()), last->view()->size())));
    EXPECT_EQ(popover->popoverView()->geometry(), frame);
    EXPECT_TRUE(popover->topArrowView()->isVisible() || popover->bottomArrowView()->isVisible());

    // An output to the other bus from its routing screen: still in place.
    model->setTrackOutput(tracks[3], reverb->name());
    drain();
    EXPECT_EQ(last->outputButton()->mapTo(&window, QPoint()), button);
    EXPECT_EQ(popover->popoverView()->geometry(), frame);

    popover->dismissPopoverAnimated(false);
    mixer->scrollView()->horizontalScrollBar()->setValue(0);
    model->setShowsBuses(false);
    drain();
    EXPECT_EQ(stripXs(), (std::vector<int> { 0, W, 2 * W, 3 * W }));
    EXPECT_EQ(mixer->scrollView()->horizontalScrollBar()->value(), 0);
    mixer->view()->setParent(nullptr);
}
