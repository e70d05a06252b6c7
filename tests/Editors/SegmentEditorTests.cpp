// The segment editor's drags, driven step by step as its recognizer drives them: at time scale
// 0.01 s per pixel, lanes of 96 pixels under a 48-pixel ruler band.

#include "KRMusicSegment.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewSegmentEditor.h"
#include "WaveViewFixture.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

struct SegmentEditorFixture : WaveViewFixture {
    std::shared_ptr<KRAudioSegment> segment;
    explicit SegmentEditorFixture(double start = 1, double seconds = 2)
        : WaveViewFixture(2)
    {
        segment = addSegment(0, start, seconds);
        select(segment, 0);
    }
    void select(const std::shared_ptr<KRTrackSegment>& s, int track)
    {
        controller->setSelectedTrack(tracks[std::size_t(track)]);
        controller->setSelectedSegment(s);
    }
    KRWaveViewSegmentEditor& editor()
    {
        auto* e = dynamic_cast<KRWaveViewSegmentEditor*>(controller->instrumentForName("SegmentEditor"));
        EXPECT_NE(e, nullptr);
        return *e;
    }
    // A whole drag from `from`, moved horizontally by dx pixels.
    void drag(QPointF from, double dx, std::size_t touches = 1)
    {
        editor().beginDrag(from);
        editor().updateDrag(0, from.x(), touches);
        editor().updateDrag(dx, from.x() + dx, touches);
        editor().endDrag();
        loop.drain(); // the event ends: one undo step
    }
    UndoManager& undo() { return *model.undo().undoManager(); }
};

// A music track under one mono track, its one segment selected in the wave view.
struct MusicSegmentFixture : WaveViewFixture {
    std::shared_ptr<KRSoundTrack> music;
    std::shared_ptr<KRMusicSegment> segment = std::make_shared<KRMusicSegment>();
    KRWaveViewSegmentEditor* editor = nullptr;
    explicit MusicSegmentFixture(VNTimeRange range)
        : WaveViewFixture(1)
    {
        StreamDescription format = WaveViewFixture::int16Format();
        music = KRSoundTrack::create(&format, KRTrackTypeMusic);
        session->addTrack(music);
        segment->setRange(range);
        music->addSegment(segment);
        loop.drain();
        controller->setSelectedTrack(music);
        controller->setSelectedSegment(segment);
        editor = dynamic_cast<KRWaveViewSegmentEditor*>(controller->instrumentForName("SegmentEditor"));
    }
};

} // namespace

TEST(SegmentEditor, TheGateAndTheHandlesChooseWhatADragDoes)
{
    SegmentEditorFixture f; // frame x 100..300, y 48..144
    KRWaveViewSegmentEditor& e = f.editor();
    EXPECT_TRUE(e.gestureRecognizerShouldBegin({ 80, 96 }));
    EXPECT_FALSE(e.gestureRecognizerShouldBegin({ 77, 96 }));
    EXPECT_TRUE(e.gestureRecognizerShouldBegin({ 321, 165 }));
    EXPECT_FALSE(e.gestureRecognizerShouldBegin({ 200, 167 }));

    f.segment->setFadeOutInterval(0.5);
    struct Case {
        QPointF at;
        int mode;
    };
    const Case cases[] = {
        { { 105, 50 }, KRWaveViewSegmentEditor::FadeIn }, { { 250, 40 }, KRWaveViewSegmentEditor::FadeOut },
        { { 95, 140 }, KRWaveViewSegmentEditor::TrimStart }, { { 310, 150 }, KRWaveViewSegmentEditor::TrimEnd },
        { { 200, 96 }, KRWaveViewSegmentEditor::Move },
        { { 122, 140 }, KRWaveViewSegmentEditor::Move }, // 22 is outside the handle's zone
    };
    for (const Case& k : cases) {
        e.beginDrag(k.at);
        EXPECT_EQ(e.panMode(), k.mode) << k.at.x() << ", " << k.at.y();
        e.endDrag();
    }

    // On a frame lower than the zone, the bottom-left corner is also the fade-in handle, which
    // is asked first.
    f.controller->setTrackScale(0.2);
    e.beginDrag({ 100, 48 + 19.2 });
    EXPECT_EQ(e.panMode(), KRWaveViewSegmentEditor::FadeIn);
    e.endDrag();
}

TEST(SegmentEditor, TrimsMoveTheReadOffsetWithTheStartAndUndoRestoresBoth)
{
    struct Case {
        const char* name;
        QPointF from;
        double dx;
        VNTimeRange range;
        double phase;
    };
    const Case cases[] = {
        { "start right beyond the end", { 100, 144 }, 300, { 3, 0 }, 2 },
        { "start left by 1 s", { 100, 144 }, -100, { 0, 3 }, -1 },
        { "start right by 0.5 s", { 100, 144 }, 50, { 1.5, 1.5 }, 0.5 },
        { "end left by 0.5 s", { 300, 144 }, -50, { 1, 1.5 }, 0 },
        { "end left beyond the start", { 300, 144 }, -400, { 1, 0 }, 0 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SegmentEditorFixture f;
        f.drag(k.from, k.dx);
        EXPECT_NEAR(f.segment->range().location, k.range.location, 1e-12);
        EXPECT_NEAR(f.segment->range().duration, k.range.duration, 1e-12);
        EXPECT_NEAR(f.segment->phase(), k.phase, 1e-12);
        EXPECT_EQ(f.controller->selectedRange(), f.segment->range());
        f.undo().undo();
        EXPECT_EQ(f.segment->range(), (VNTimeRange { 1, 2 }));
        EXPECT_EQ(f.segment->phase(), 0);
        EXPECT_EQ(f.controller->selectedRange(), (VNTimeRange { 1, 2 }));
        f.undo().redo();
        EXPECT_NEAR(f.segment->phase(), k.phase, 1e-12);
    }
}

// The handles through the view's own mouse events, as a user drags them: pressed on the knob
// (its centre is the frame's corner, so half of it lies outside the segment), held a moment or
// at once, moved and released. A hold long enough for the selector's scrubbing press used to
// clear the selection from outside the frame, which took the editor away before the drag.
TEST(SegmentEditor, AHandlePressedHeldAndDraggedWithTheMouseTrims)
{
    struct Case {
        const char* name;
        QPoint press;
        double hold;
        int dx;
        VNTimeRange range;
    };
    const Case cases[] = {
        { "start knob's centre, at once", { 100, 144 }, 0, 50, { 1.5, 1.5 } },
        { "start knob's centre, held", { 100, 144 }, 0.4, 50, { 1.5, 1.5 } },
        { "start knob below the lane, held", { 104, 160 }, 0.4, -60, { 0.4, 2.6 } },
        { "start knob left of the frame, held", { 92, 140 }, 0.3, 50, { 1.5, 1.5 } },
        { "end knob's centre, held", { 300, 144 }, 0.4, -50, { 1, 1.5 } },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SegmentEditorFixture f; // frame x 100..300, y 48..144
        f.position = 5;
        QWidget* view = f.controller->glView();
        ASSERT_NE(view, nullptr);
        QTest::mousePress(view, Qt::LeftButton, {}, k.press);
        f.loop.advance(k.hold);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(view, k.press + QPoint(k.dx * step / 4, 0));
        QTest::mouseRelease(view, Qt::LeftButton, {}, k.press + QPoint(k.dx, 0));
        f.loop.drain();
        EXPECT_NEAR(f.segment->range().location, k.range.location, 1e-9);
        EXPECT_NEAR(f.segment->range().duration, k.range.duration, 1e-9);
        EXPECT_EQ(f.controller->selectedSegment().get(), f.segment.get()) << "the segment stays selected";
        EXPECT_EQ(f.position, 5) << "a handle's drag leaves the playhead";
    }
}

TEST(SegmentEditor, OneFingerSnapsToABeatBeforeAnEdgeAndTwoNeverSnap)
{
    // 120 BPM: a beat every 0.5 s; 4 pixels are 0.04 s. The segment starts at 1.
    struct Case {
        const char* name;
        double otherStart; // a segment of 1 s on the other track
        double dx;
        std::size_t touches;
        double start;
    };
    const Case cases[] = {
        { "3 px from a beat, 2 px from an end", 0.52, 53, 1, 1.5 },
        { "5 px from a beat, 2 px from an end", 0.57, 55, 1, 1.57 },
        { "5 px from a beat, 3 px from a start", 1.58, 55, 1, 1.58 },
        { "nothing within 4 px", 5, 55, 1, 1.55 },
        { "two fingers near a beat", 0.52, 53, 2, 1.53 },
        { "before the session's start", 5, -155, 1, -0.55 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SegmentEditorFixture f;
        f.addSegment(1, k.otherStart, 1); // adding clears the selection
        f.select(f.segment, 0);
        f.drag({ 200, 96 }, k.dx, k.touches);
        EXPECT_NEAR(f.segment->range().location, k.start, 1e-9);
        EXPECT_EQ(f.segment->range().duration, 2);
        EXPECT_EQ(f.segment->phase(), 0);
    }

    SegmentEditorFixture f;
    f.drag({ 200, 96 }, 123);
    f.undo().undo();
    EXPECT_EQ(f.segment->range(), (VNTimeRange { 1, 2 }));
    EXPECT_EQ(f.controller->selectedRange(), (VNTimeRange { 1, 2 }));
}

TEST(SegmentEditor, MusicSegmentsLandOnTheFourBeatGridAfterAnyDrag)
{
    EXPECT_DOUBLE_EQ(KRWaveViewSegmentEditor::fourBeatGridStart(2.75, 120), 2.0);
    EXPECT_DOUBLE_EQ(KRWaveViewSegmentEditor::fourBeatGridStart(-2.75, 120), -2.0);
    EXPECT_DOUBLE_EQ(KRWaveViewSegmentEditor::fourBeatGridStart(1.99, 120), 0.0);
    EXPECT_DOUBLE_EQ(KRWaveViewSegmentEditor::fourBeatGridStart(3, 0), 3.0) << "no tempo, no grid";

    MusicSegmentFixture f({ 2.75, 2 }); // 5.5 beats
    auto& music = f.music;
    auto& segment = f.segment;
    KRWaveViewSegmentEditor* editor = f.editor;
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->track(), music);
    const double y = 48 + 96 + 20;
    editor->beginDrag({ 275 + 150, y }); // a fade drag ends on the grid too
    editor->updateDrag(0, 275 + 150, 1);
    editor->endDrag();
    EXPECT_EQ(segment->range(), (VNTimeRange { 2.0, 2 }));
    EXPECT_EQ(f.controller->selectedRange(), (VNTimeRange { 2.0, 2 }));
}

TEST(SegmentEditor, ACancelledDragEndsLikeAReleaseAndOneUndoTakesItBack)
{
    MusicSegmentFixture f({ 2.25, 2 }); // x 225..425 in the second lane, off the grid
    auto& segment = f.segment;
    KRWaveViewSegmentEditor* editor = f.editor;
    ASSERT_NE(editor, nullptr);

    // Driven through its recognizer as the pointer drives it, then taken away mid-drag.
    KRWaveViewPanGestureRecognizer& pan = editor->gestureRecognizer();
    const double y = 48 + 96 + 40;
    pan.touchesBegan({ { 0, { 300, y } } }, false);
    pan.touchesMoved({ { 0, { 310, y } } });
    pan.touchesMoved({ { 0, { 375, y } } }); // +0.75 s
    ASSERT_EQ(pan.state(), VNGestureState::Changed);
    EXPECT_DOUBLE_EQ(segment->range().location, 3.0);
    pan.cancel();
    f.loop.drain();
    EXPECT_EQ(segment->range(), (VNTimeRange { 2.0, 2 })) << "a music segment lands on the four-beat grid";
    EXPECT_EQ(f.controller->selectedRange(), (VNTimeRange { 2.0, 2 }));

    // No drag is left half open: the next one starts afresh from where the segment is.
    pan.reset();
    pan.touchesBegan({ { 0, { 300, y } } }, false);
    pan.touchesMoved({ { 0, { 310, y } } });
    pan.touchesMoved({ { 0, { 500, y } } }); // +2 s
    pan.touchesEnded();
    f.loop.drain();
    EXPECT_EQ(segment->range(), (VNTimeRange { 4.0, 2 }));
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(segment->range(), (VNTimeRange { 2.0, 2 }));
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(segment->range(), (VNTimeRange { 2.25, 2 })) << "the cancelled drag's own step";
}

TEST(SegmentEditor, FadesStayWithinTheSegmentAndUndoRestoresThem)
{
    SegmentEditorFixture f;
    f.segment->setFadeInInterval(0.5);
    // The fade-out handle at 300 dragged left past the fade-in's end.
    f.drag({ 300, 48 }, -280);
    EXPECT_DOUBLE_EQ(f.segment->fadeOutInterval(), 1.5);
    EXPECT_EQ(f.segment->range(), (VNTimeRange { 1, 2 }));
    // The fade-in handle at 150 dragged left past the start.
    f.drag({ 150, 48 }, -100);
    EXPECT_EQ(f.segment->fadeInInterval(), 0);
    f.undo().undo();
    EXPECT_EQ(f.segment->fadeInInterval(), 0.5);
    f.undo().undo();
    EXPECT_EQ(f.segment->fadeOutInterval(), 0);
    EXPECT_EQ(f.segment->fadeInInterval(), 0.5);
}

TEST(SegmentEditor, TheInformationLineNamesRangePhaseFadesAndMute)
{
    SegmentEditorFixture f;
    f.segment->setPhase(0.25);
    f.segment->setFadeOutInterval(0.125);
    EXPECT_EQ(f.editor().informationLine(), "Range: [1.000, 2.000], Phase: 0.250, Fade-In: 0.000, Fade-Out: 0.125");
    f.segment->setMuted(true);
    EXPECT_TRUE(f.editor().informationLine().endsWith(", Muted"));

    // Drawn just over the segment's start while that is in view, else from the view's left
    // edge, and never past its right edge.
    KRWaveViewController& c = *f.controller;
    const double W = c.glView()->backingWidth();
    ASSERT_GT(W, 600);
    struct Case {
        const char* name;
        double timeOffset;
        double start;
        double x;
    };
    const Case cases[] = {
        { "start in view", 0, 1, 112 },
        { "start left of the view", 2, 1, 12 },
        { "view pulled before time 0", -1, 0, 112 },
        { "start near the right edge", 0, (W - 50) * 0.01, W - 300 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.setTimeOffset(k.timeOffset);
        f.segment->setRange({ k.start, 2 });
        const QRectF frame = c.rectForSegment(*f.segment, *f.tracks[0]);
        const QRectF line = f.editor().informationLineRect(frame, 300);
        EXPECT_NEAR(line.x(), k.x, 1e-9);
        EXPECT_EQ(line.y(), frame.y() + 14) << "the first lane's: the rulers cover what is above it";
    }
    // The second lane's is drawn over its segment, in the lane above.
    const QRectF lower = c.rectForSegment(*f.segment, *f.tracks[1]);
    EXPECT_EQ(f.editor().informationLineRect(lower, 300).y(), lower.y() - 14);
}
