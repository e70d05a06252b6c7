// The note editor shown, edited with the mouse and the keyboard, and one frame of it.

#include "../NoteEditorFixture.h"
#include "KROpenGLView.h"
#include "SettledLayout.h"

#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <functional>
#include <utility>

namespace {

// The software OpenGL driver stays loaded after its last context goes, so the leak check can
// still name its frames.
void keepDriverLoaded()
{
    static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
}

void wheel(QWidget* w, QPointF at, QPoint angleDelta, Qt::KeyboardModifiers modifiers)
{
    QWheelEvent event(at, w->mapToGlobal(at), QPoint(), angleDelta, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

} // namespace

TEST(NoteEditorDisplay, ClicksAddAndSelectNotesAndTheFrameShowsGridAndSelection)
{
    keepDriverLoaded();
    NoteEditorFixture f({ note(0, 0, 60), note(4, 0, 60) });
    ASSERT_TRUE(TestSupport::showSettled(f.editor->view()));
    f.editor->viewDidAppear(false);
    KROpenGLView* view = f.editor->waveView();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->contentScaleFactor(), 1.0);

    // A click on empty ground adds a note (beat 6, the row of 64); a right click selects it.
    const QPoint empty(310, int(NoteEditorFixture::rowY(64, 60, 12)));
    QTest::mouseClick(view, Qt::LeftButton, {}, empty);
    f.loop.drain();
    ASSERT_EQ(f.notes().noteCount(), 3u);
    EXPECT_EQ(f.notes().noteAtIndex(2)->beat, 6);
    EXPECT_EQ(f.notes().noteAtIndex(2)->note, 64);
    QTest::mouseClick(view, Qt::RightButton, {}, empty);
    f.loop.drain();
    EXPECT_EQ(f.notes().selecteNoteIndex(), 2);
    f.loop.drain();

    const QImage frame = view->grabFramebuffer();
    if (qEnvironmentVariableIsSet("TESSARO2_SAVE_FRAMES"))
        frame.save("note-editor.png");
    // Past the row's name, which the note's start lies under.
    const QColor opaque = frame.pixelColor(21, int(NoteEditorFixture::rowY(60, 60, 12)));
    EXPECT_GT(opaque.blue(), 240) << "an unselected note in the track's colour";
    EXPECT_LT(opaque.red(), 20);
    const QColor half = frame.pixelColor(315, int(NoteEditorFixture::rowY(64, 60, 12)));
    EXPECT_GT(half.blue(), 120) << "the selected note half over the segment";
    EXPECT_LT(half.blue(), 235);
    EXPECT_GT(half.red(), 20);
    // The beat ruler's marks run down over the lane as a faint grid: at 120 bpm and 0.01 s per
    // pixel a beat is 50 px, so it marks every bar, 200 px apart.
    int gridColumns = 0;
    const int y = int(NoteEditorFixture::rowY(69, 60, 12));
    for (int x = 198; x <= 202; ++x) {
        const QColor c = frame.pixelColor(x, y);
        const QColor left = frame.pixelColor(180, y);
        if (c.red() > left.red() + 3)
            ++gridColumns;
    }
    EXPECT_GE(gridColumns, 1) << "a faint grid line at a ruler mark over the lane";
    const QColor top = frame.pixelColor(700, 100), bottom = frame.pixelColor(700, 750);
    EXPECT_EQ(top, bottom) << "the lane beyond the segment is one plain grey";
    // Read as a keyboard: every row named at its left (light text on the row), black keys'
    // rows darker than white keys'.
    for (const int pitch : { 62, 65, 71 }) {
        const int row = int(NoteEditorFixture::rowY(pitch, 60, 12));
        int lightest = 0;
        for (int x = 2; x < 24; ++x)
            for (int dy = -5; dy <= 5; ++dy)
                lightest = std::max(lightest, frame.pixelColor(x, row + dy).lightness());
        EXPECT_GT(lightest, frame.pixelColor(150, row).lightness() + 80) << "the name of the row of " << pitch;
    }
    EXPECT_LT(frame.pixelColor(150, int(NoteEditorFixture::rowY(61, 60, 12))).lightness() + 10,
        frame.pixelColor(150, int(NoteEditorFixture::rowY(62, 60, 12))).lightness());

    // Delete removes the selected note.
    QApplication::setActiveWindow(view->window());
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Delete);
    f.loop.drain();
    EXPECT_EQ(f.notes().noteCount(), 2u);
}

TEST(NoteEditorDisplay, TheWheelZoomsTimeAndTheLaneAroundThePointer)
{
    keepDriverLoaded();
    NoteEditorFixture f;
    ASSERT_TRUE(TestSupport::showSettled(f.editor->view()));
    KRNoteEditViewController& c = *f.editor;
    KROpenGLView* view = c.waveView();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->contentScaleFactor(), 1.0);

    // Ctrl+wheel: the time under the pointer stays there.
    const QPointF at(300, 300);
    const double timeUnderPointer = c.timeOffset() + at.x() * c.timeScale();
    wheel(view, at, QPoint(0, 120), Qt::ControlModifier);
    EXPECT_LT(c.timeScale(), 0.01);
    EXPECT_NEAR(c.timeOffset() + at.x() * c.timeScale(), timeUnderPointer, 1e-9);

    // Ctrl+Shift+wheel: so does the place in the lane, which starts under the rulers and the
    // top margin.
    const double y = at.y() - NoteEditorFixture::laneTop;
    const double placeUnderPointer = (y + c.trackOffset()) / (c.geometry().laneHeight * c.trackScale());
    wheel(view, at, QPoint(0, 120), Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_GT(c.trackScale(), 3.0);
    EXPECT_GT(c.trackOffset(), 0.0);
    EXPECT_NEAR((y + c.trackOffset()) / (c.geometry().laneHeight * c.trackScale()), placeUnderPointer, 1e-9);
}

// An unchanged roll is drawn from the view's picture of the lanes, the hit tests' frames as
// it drew them; whatever changes what the roll shows (its notes, however edited, the
// selection, the session's musical settings) is drawn on the very next frame.
TEST(NoteEditorDisplay, AnUnchangedRollComesFromItsPictureAndEveryChangeIsDrawnAtOnce)
{
    keepDriverLoaded();
    NoteEditorFixture f({ note(0, 0, 60), note(2, 0, 64), note(4, 0, 67) });
    ASSERT_TRUE(TestSupport::showSettled(f.editor->view()));
    f.editor->viewDidAppear(false);
    KROpenGLView* view = f.editor->waveView();
    ASSERT_NE(view, nullptr);
    const KRGLLayer& layer = view->contentLayer();
    const auto settle = [&] {
        QImage frame;
        int k = 0;
        do {
            f.loop.drain();
            frame = view->grabFramebuffer();
        } while (!layer.pictureAlone() && ++k < 8);
        return frame;
    };
    VNNoteContainer& notes = *f.segment->notes();
    const std::pair<const char*, std::function<void()>> changes[] = {
        { "note added", [&] { notes.addNote(note(6, 0, 62)); } },
        { "note written in place", [&] { notes.noteAtIndex(0)->beat = 1; } },
        { "note removed", [&] { notes.removeNoteAtIndex(1); } },
        { "note selected", [&] { notes.setSelecteNoteIndex(1); } },
        { "tempo", [&] { f.session->setTempo(90); } },
        { "quantization", [&] { f.session->setQuantization(3); } },
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const QImage before = settle();
        ASSERT_TRUE(layer.pictureAlone());
        // Another editor placing the segment does not move where this one finds its notes.
        f.segment->setRect({});
        EXPECT_EQ(view->grabFramebuffer(), before);
        EXPECT_TRUE(layer.pictureAlone());
        EXPECT_GT(f.segment->rect().height, 0);
        change();
        EXPECT_NE(view->grabFramebuffer(), before);
        EXPECT_FALSE(layer.pictureAlone());
    }
}
