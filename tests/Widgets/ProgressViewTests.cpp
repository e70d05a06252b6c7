/*
 * Tests the modal progress overlay. progressView() hands out an overlay (the first test asserts
 * that a second call gives a different one), presentInView() lays it over a host widget and starts
 * its activity indicator, and dismiss() takes just that overlay down, with the widget deleted on a
 * later DeferredDelete pass. Overlays that are up together stack, and currentInstance() gives the
 * newest one still up. The tests check that ending one overlay leaves the others in place, that
 * input meant for the covered window is held back, that cancelAll() reaches each stoppable work
 * once, and that keyboard focus returns to where it was. After dismissing, each test flushes
 * deferred deletes so that its QPointer checks see which overlays are still alive.
 */
#include "WidgetTestSupport.h"

#include "ModalProgressView.h"
#include "VNActivityIndicator.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

class ProgressViewTest : public WidgetTest {
protected:
    void TearDown() override
    {
        // Dismisses the newest overlay still up until none is current. The loop processes no
        // events, so it ends only because each dismiss() takes that overlay out of
        // currentInstance() straight away.
        while (auto* p = ModalProgressView::currentInstance())
            p->dismiss();
        // Dismissed overlays are only deleted later, so flushing DeferredDelete here destroys them
        // before the next test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WidgetTest::TearDown();
    }
};

TEST_F(ProgressViewTest, EachOperationHasItsOwnOverlayUntilItDismissesIt)
{
    // This first overlay plays the long render that the later overlays lie over.
    ModalProgressView* first = ModalProgressView::progressView();
    first->textLabel()->setText("Rendering...");
    QWidget host;
    host.resize(400, 300);
    first->presentInView(&host);
    EXPECT_TRUE(first->activityIndicator()->isAnimating());
    // The overlay covers the host's whole rect, 400 by 300 from the origin.
    EXPECT_EQ(first->geometry(), host.rect());

    // Other work starting meanwhile (an import during a render) lies over it; whichever
    // ends first takes only its own overlay away.
    for (const bool firstEndsFirst : { false, true }) {
        SCOPED_TRACE(firstEndsFirst ? "the render ends first" : "the import ends first");
        // A QPointer reads as null once the overlay has been deleted, so the checks below can tell
        // a removed overlay from a kept one.
        QPointer<ModalProgressView> second = ModalProgressView::progressView();
        ASSERT_NE(second.data(), first);
        second->textLabel()->setText("Importing Media...");
        second->presentInView(&host);
        EXPECT_EQ(ModalProgressView::currentInstance(), second.data());
        // On the first pass the import (second) ends and the render stays. On the second pass the
        // render ends and the import's overlay stays.
        QPointer<ModalProgressView> ending = firstEndsFirst ? QPointer<ModalProgressView>(first) : second;
        QPointer<ModalProgressView> staying = firstEndsFirst ? second : QPointer<ModalProgressView>(first);
        ending->dismiss();
        // This flush deletes the ending overlay now, so the ASSERT below proves the other one was
        // not deleted along with it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(staying);
        EXPECT_EQ(staying->parentWidget(), &host);
        EXPECT_TRUE(staying->activityIndicator()->isAnimating());
        // Whether the newer or the older overlay went away, currentInstance() now points at the
        // one left.
        EXPECT_EQ(ModalProgressView::currentInstance(), staying.data());
        // The survivor is what the next pass and the final dismiss work on. After the second pass
        // it is the import's overlay.
        first = staying;
    }
    first->dismiss();
    // Dismissing stops the indicator at once, before the widget is deleted.
    EXPECT_FALSE(first->activityIndicator()->isAnimating());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ModalProgressView::currentInstance(), nullptr);
}

// Everything meant for the window beneath is held back but the application's Quit, which
// the application answers (by stopping or waiting for the work).
TEST_F(ProgressViewTest, SwallowsClicksKeysAndShortcutsMeantForTheWindowBeneath)
{
    QWidget window;
    window.resize(400, 300);
    auto* button = new QPushButton("Play", &window);
    button->setGeometry(10, 10, 100, 30);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName("Field");
    field->setGeometry(10, 60, 200, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    int shortcuts = 0;
    auto* save = new QAction(&window);
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    window.addAction(save);
    QObject::connect(save, &QAction::triggered, [&] { ++shortcuts; });
    int quits = 0;
    auto* quit = new QAction(&window);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    window.addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    window.show();
    window.activateWindow();
    // Window shortcuts fire only for the active window, so the test makes the window active
    // itself.
    QApplication::setActiveWindow(&window);
    field->setFocus();

    // Without the overlay everything gets through.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A);
    QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(clicks, 1);
    ASSERT_EQ(field->text(), "a");
    ASSERT_EQ(shortcuts, 1);
    // This is the baseline, so that a swallowed Ctrl+S later shows up as an unchanged count.
    const int shortcutsBefore = shortcuts;

    ModalProgressView* progress = ModalProgressView::progressView();
    // From here the overlay covers the window, so the click, the typed 'b' and Ctrl+S must all
    // fail to arrive.
    progress->presentInView(&window);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_B);
    QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(field->text(), "a");
    EXPECT_EQ(shortcuts, shortcutsBefore);
    // Ctrl+Q gets through whether it is sent to the overlay or to the field beneath, so the quit
    // action fires once for each and quits reaches 2.
    QTest::keyClick(progress, Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);

    // After dismissal, input reaches the window again. The field ends as "ac" because the 'b' was
    // dropped.
    progress->dismiss();
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_C);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(field->text(), "ac");
}

// Stopping all work (the application quits) stops each work that can be stopped once, as its
// Cancel does; work that cannot goes on, its overlay up until it ends.
TEST_F(ProgressViewTest, CancelAllStopsEveryWorkThatCanBeStoppedOnce)
{
    QWidget host;
    host.resize(400, 300);
    int exportCancels = 0;
    int importCancels = 0;
    // The render reports progress 0.5 and has a cancel handler, so it is stoppable.
    ModalProgressView* render = ModalProgressView::progressView();
    render->presentInView(&host);
    render->trackProgress([] { return 0.5; }, [&] { ++exportCancels; });
    // The save never gets trackProgress, so it has no cancel handler and cancelAll() has to leave
    // it running.
    QPointer<ModalProgressView> saving = ModalProgressView::progressView();
    saving->presentInView(&host);
    // The import passes an empty progress function but does have a cancel handler, so it still
    // counts as stoppable.
    ModalProgressView* import = ModalProgressView::progressView();
    import->presentInView(&host);
    import->trackProgress({}, [&] { ++importCancels;
});

ModalProgressView::cancelAll();
// The second cancelAll() must not call any handler again, which the counts of 1 below check.
ModalProgressView::cancelAll();
EXPECT_EQ(exportCancels, 1);
EXPECT_EQ(importCancels, 1);
// A cancelled overlay shows "Cancelling..." and disables its Cancel button.
EXPECT_EQ(render->textLabel()->text(), "Cancelling...");
EXPECT_FALSE(render->cancelButton()->isEnabled());
// cancelAll() does not dismiss anything, so the newest overlay, the import's, is still current.
EXPECT_EQ(ModalProgressView::currentInstance(), import) << "each work ends in its own time";
import->dismiss();
render->dismiss();
QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
ASSERT_TRUE(saving);
// Once both cancelled overlays are dismissed and deleted, the save's overlay, which could not be
// stopped, is still up and current.
EXPECT_EQ(ModalProgressView::currentInstance(), saving.data());
} // namespace

// The keyboard comes back to the field it was in however two overlays end, through the
// older overlay while it is still up.
TEST_F(ProgressViewTest, TwoOverlaysGiveTheKeyboardBackToWhereItWas)
{
    QWidget window;
    window.resize(400, 300);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName("Name");
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    for (const bool olderEndsFirst : { false, true }) {
        SCOPED_TRACE(olderEndsFirst ? "the older ends first" : "the newer ends first");
        // Each pass starts with focus on the field, so the field is where focus must come back to
        // both times.
        field->setFocus();
        ModalProgressView* older = ModalProgressView::progressView();
        older->presentInView(&window);
        ModalProgressView* newer = ModalProgressView::progressView();
        newer->presentInView(&window);
        // Presenting an overlay moves the keyboard onto the newest one.
        ASSERT_TRUE(newer->hasFocus());
        if (olderEndsFirst) {
            older->dismiss();
            // Dismissing the older overlay underneath must not pull focus off the newer one.
            EXPECT_TRUE(newer->hasFocus());
            newer->dismiss();
        } else {
            newer->dismiss();
            // When the newer overlay ends first, the keyboard passes to the older one, which is
            // still up.
            EXPECT_TRUE(older->hasFocus());
            older->dismiss();
        }
        // Whichever order the overlays ended in, focus lands back on the field.
        EXPECT_EQ(QApplication::focusWidget(), field);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
