#include "KRNoteWaveViewInstrument.h"
#include "KRWaveViewEditCommands.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewPanner.h"
#include "NoteEditorFixture.h"
#include "RecordingGL.h"

#include <QAction>
#include <QLineF>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

TEST(NoteEditor, TapsAddAtTheUnquantizedTimeOrStoreNothing)
{
    struct Case {
        const char* name;
        std::vector<VNNoteInfo> notes;
        QPointF tap;
        std::optional<VNNoteInfo> added; // velocity 127 and 2000 ticks unless nothing is added
        std::size_t index = 0;
    };
    const double mid = (NoteEditorFixture::laneTop + NoteEditorFixture::laneBottom) / 2;
    const Case cases[] = {
        { "empty segment: rows 36..60", {}, { 125, mid }, VNNoteInfo { 2, 1920, 2000, 48, 127 } },
        { "empty segment, bottom row", {}, { 10, NoteEditorFixture::laneBottom - 1 },
            VNNoteInfo { 0, 768, 2000, 36, 127 } },
        { "within half a tick of the next beat keeps tick 3840", {}, { 149.9999, mid },
            VNNoteInfo { 2, 3840, 2000, 48, 127 } },
        { "after a note at the segment's start", { note(0, 0, 60) }, { 200, NoteEditorFixture::rowY(65, 60, 12) },
            VNNoteInfo { 4, 0, 2000, 65, 127 }, 1 },
        { "between notes keeps start order", { note(0, 0, 60), note(6, 0, 71) },
            { 150, NoteEditorFixture::rowY(62, 60, 12) }, VNNoteInfo { 3, 0, 2000, 62, 127 }, 1 },
        { "top edge of the top octave stays at 127", { note(0, 0, 125) }, { 300, NoteEditorFixture::laneTop },
            VNNoteInfo { 6, 0, 2000, 127, 127 }, 1 },
        { "above the lane (the rulers)", { note(0, 0, 60) }, { 300, 60 }, std::nullopt },
        { "below the lane", { note(0, 0, 60) }, { 300, NoteEditorFixture::laneBottom + 5 }, std::nullopt },
        { "outside every segment", {}, { 450, mid }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoteEditorFixture f(c.notes);
        f.editor->viewWasTapped(c.tap);
        if (!c.added) {
            EXPECT_EQ(f.notes().noteCount(), c.notes.size());
            continue;
        }
        ASSERT_EQ(f.notes().noteCount(), c.notes.size() + 1);
        const VNNoteInfo& n = *f.notes().noteAtIndex(c.index);
        EXPECT_EQ(n.beat, c.added->beat);
        EXPECT_EQ(n.tick, c.added->tick);
        EXPECT_EQ(n.duration, 2000);
        EXPECT_EQ(n.note, c.added->note);
        EXPECT_EQ(n.velocity, 127);
    }
}

TEST(NoteEditor, TapOnANoteRemovesTheEarlierOfTwoOverlapping)
{
    // Two notes of pitch 60 over beats 2..3 and 2.5..3: both cover the tap at beat 2.75.
    NoteEditorFixture f({ note(2, 0, 60, 3840), note(2, 1920, 60), note(5, 0, 64) });
    f.editor->viewWasTapped({ 137.5, NoteEditorFixture::rowY(60, 60, 12) });
    ASSERT_EQ(f.notes().noteCount(), 2u);
    EXPECT_EQ(f.notes().noteAtIndex(0)->tick, 1920);
    EXPECT_EQ(f.notes().noteAtIndex(1)->beat, 5);
}

TEST(NoteEditor, ATapHitsTheNoteWhereItIsDrawnAfterATempoOrQuantizationChange)
{
    // Beat 4 is drawn at 2 s at 120 bpm, at 4 s at 60 bpm.
    NoteEditorFixture f({ note(0, 0, 60), note(4, 0, 62) }, 8);
    f.session->setTempo(60);
    f.editor->viewWasTapped({ 410, NoteEditorFixture::rowY(62, 60, 12) });
    ASSERT_EQ(f.notes().noteCount(), 1u) << "the note drawn under the pointer is removed, none added";
    EXPECT_EQ(f.notes().noteAtIndex(0)->note, 60);

    // Quantized to quarter notes, beat 1.4 is drawn at beat 1 (1 s at 60 bpm).
    f.segment->notes()->addNote(note(1, 1536, 64));
    f.session->setQuantization(4);
    f.editor->viewWasTapped({ 105, NoteEditorFixture::rowY(64, 60, 12) });
    EXPECT_EQ(f.notes().noteCount(), 1u);
}

namespace {

struct DrawnFill {
    QRectF rect;
    float red, green, blue, alpha;
};

// The fills of one lane as the editor draws them, in order, with their colours.
std::vector<DrawnFill> drawLane(NoteEditorFixture& f, std::vector<QLineF>* lines = nullptr)
{
    RecordingGL gl;
    f.editor->drawTrack(f.music, f.editor->laneRect(1000), nullptr);
    std::vector<DrawnFill> fills;
    for (const RecordedDraw& d : gl.draws) {
        if (d.mode == GL_TRIANGLE_STRIP && d.colors.size() >= 4)
            fills.push_back({ QRectF(QPointF(d.vertices[0], d.vertices[1]), QPointF(d.vertices[6], d.vertices[7])),
                d.colors[0], d.colors[1], d.colors[2], d.colors[3] });
        if (d.mode == GL_LINES && lines && d.colors.size() >= 4 && std::fabs(d.colors[0] - 0.25f) < 1e-6f)
            for (std::size_t v = 0; v + 3 < d.vertices.size(); v += 4)
                lines->emplace_back(d.vertices[v], d.vertices[v + 1], d.vertices[v + 2], d.vertices[v + 3]);
    }
    return fills;
}

// The note bars among them: the fills in the track's colour (0, 0.6, 1).
std::vector<DrawnFill> noteBars(const std::vector<DrawnFill>& fills)
{
    std::vector<DrawnFill> bars;
    for (const DrawnFill& d : fills)
        if (d.red == 0 && std::fabs(d.green - 0.6f) < 1e-6f && d.blue == 1)
            bars.push_back(d);
    return bars;
}

} // namespace

TEST(NoteEditor, TheCachedRollFollowsATempoChangeAndShowsTheSelectedNote)
{
    NoteEditorFixture f({ note(0, 0, 60), note(4, 0, 62) }, 8);
    auto bars = noteBars(drawLane(f));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_DOUBLE_EQ(bars[1].rect.x(), 200) << "beat 4 at 120 bpm and 0.01 s per pixel";
    EXPECT_EQ(f.editor->segmentDrawerCount(), 1u);
    const KRSegmentRect frame = f.segment->rect();
    EXPECT_EQ(QRectF(frame.x, frame.y, frame.width, frame.height), QRectF(0, 94, 800, 665))
        << "the drawn segment keeps its visible frame for the selector";

    // The same cached drawer draws the new tempo at once, where a tap finds the note.
    f.session->setTempo(60);
    bars = noteBars(drawLane(f));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_DOUBLE_EQ(bars[1].rect.x(), 400);
    EXPECT_EQ(f.editor->segmentDrawerCount(), 1u);
    f.editor->viewWasTapped(bars[1].rect.center());
    EXPECT_EQ(noteBars(drawLane(f)).size(), 1u);

    // The selected note: half transparent in the track's colour between two grey edges.
    f.editor->viewWasPressedForAWhile({ 10, NoteEditorFixture::rowY(60, 60, 12) });
    ASSERT_EQ(f.notes().selecteNoteIndex(), 0);
    std::vector<QLineF> edges;
    const auto fills = drawLane(f, &edges);
    const auto selected = std::find_if(fills.begin(), fills.end(), [](const DrawnFill& d) { return d.alpha == 0.5f; });
    ASSERT_NE(selected, fills.end());
    EXPECT_EQ(selected->blue, 1.0f);
    const double right = selected->rect.right();
    EXPECT_TRUE(std::any_of(edges.begin(), edges.end(), [&](const QLineF& l) {
        return std::fabs(l.x1() - right) < 1e-6 && std::fabs(l.x2() - right) < 1e-6;
    })) << "a grey edge at the selected note's right end";
}

TEST(NoteEditor, NotesKeepTheSegmentsColourAroundTheSelectedOne)
{
    // The colour the editor sets for the segment: its track's, grey while muted. Only the
    // selected note leaves it, for its edges and half-transparent fill.
    struct Case {
        bool muted;
        float red, green, blue;
    };
    for (const Case& c : { Case { false, 0, 0.6f, 1 }, Case { true, 0.333f, 0.333f, 0.333f } }) {
        SCOPED_TRACE(c.muted ? "muted" : "playing");
        NoteEditorFixture f({ note(0, 0, 60), note(2, 0, 62), note(4, 0, 64) });
        f.segment->setMuted(c.muted);
        f.segment->notes()->setSelecteNoteIndex(1);
        std::vector<float> alphas;
        for (const DrawnFill& d : drawLane(f)) {
            const bool inColour = std::fabs(d.red - c.red) < 1e-6f && std::fabs(d.green - c.green) < 1e-6f
                && std::fabs(d.blue - c.blue) < 1e-6f;
            // A note is one pitch row of the roll, far lower than the lane.
            if (inColour && d.rect.height() < 100)
                alphas.push_back(d.alpha);
        }
        EXPECT_EQ(alphas, (std::vector<float> { 1, 0.5f, 1 }));
    }
}

// The roll's lowest rows are never below the view's edge: the lane fills the view under the
// rulers at any height, until the user zooms it.
TEST(NoteEditor, TheLaneFillsTheViewUntilTheUserZoomsIt)
{
    NoteEditorFixture f({ note(0, 0, 60) });
    KRNoteEditViewController& c = *f.editor;
    for (const int height : { 725, 560, 1200 }) {
        SCOPED_TRACE(height);
        c.setTrackOffset(30);
        resizeAndLayOut(c.view(), QSize(1000, height));
        const QRectF lane = c.laneRect(1000);
        EXPECT_EQ(lane.top(), NoteEditorFixture::laneTop);
        EXPECT_NEAR(lane.bottom() + 1, height, 1e-9);
    }
    c.setTrackScale(5);
    resizeAndLayOut(c.view(), QSize(1000, 600));
    EXPECT_EQ(c.trackScale(), 5) << "the user's zoom stays";
}

TEST(NoteEditor, FlingsAndBouncesKeepTheOneLaneInView)
{
    NoteEditorFixture f;
    KRNoteEditViewController& c = *f.editor;
    // The view's height under the rulers and the margin.
    const double V = c.glView()->backingHeight() - NoteEditorFixture::laneTop;
    ASSERT_GT(V, 444);
    const auto settle = [&] {
        for (double t = 0; t < 5 && c.animating(); t += 1.0 / 60)
            f.frame();
        EXPECT_FALSE(c.animating());
    };
    c.setTrackScale(6);
    const double M = 6 * 222 - V;
    c.setTrackOffset(M + 40);
    c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    settle();
    EXPECT_EQ(c.trackOffset(), M);
    // A hard fling overshoots by at most the overscroll, then settles at the limit.
    c.setTrackOffset(M - 10);
    c.startRelaxationAnimationWithVelocity(QPointF(0, -20000));
    EXPECT_NEAR(c.trackAccelerator().positionOnFullStop(), M + 50, 1e-6);
    settle();
    EXPECT_EQ(c.trackOffset(), M);
    // A lane that fits springs back to the top, and time to its start.
    c.setTrackScale(2);
    c.setTrackOffset(120);
    c.setTimeOffset(-1);
    c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    settle();
    EXPECT_EQ(c.trackOffset(), 0);
    EXPECT_EQ(c.timeOffset(), 0);
}

TEST(NoteEditor, ADragTakenAwaySpringsBackInsideTheLimitsInBothEditors)
{
    NoteEditorFixture f;
    f.controller->view(); // the wave view's instruments too
    auto* wavePanner = dynamic_cast<KRWaveViewPanner*>(f.controller->instrumentForName("Panner"));
    auto* notePanner = dynamic_cast<KRNoteWaveViewPanner*>(f.editor->instrumentForName("Panner"));
    ASSERT_NE(wavePanner, nullptr);
    ASSERT_NE(notePanner, nullptr);
    const std::pair<KRTimelineEditorController*, KRWaveViewPanGestureRecognizer*> editors[] = {
        { f.controller.get(), &wavePanner->gestureRecognizer() },
        { f.editor.get(), &notePanner->gestureRecognizer() },
    };
    for (const auto& [c, pan] : editors) {
        // Dragged right and down past the start of time and the top of the lanes, then taken
        // away (another gesture won, the window lost the pointer).
        pan->touchesBegan({ { 0, { 300, 300 } } }, false);
        pan->touchesMoved({ { 0, { 310, 310 } } });
        pan->touchesMoved({ { 0, { 500, 400 } } });
        ASSERT_LT(c->timeOffset(), 0);
        ASSERT_LT(c->trackOffset(), 0);
        pan->cancel();
        EXPECT_TRUE(c->animating());
        for (double t = 0; t < 5 && c->animating(); t += 1.0 / 60)
            f.frame();
        EXPECT_EQ(c->timeOffset(), 0);
        EXPECT_EQ(c->trackOffset(), 0);
        pan->reset();
    }
}

TEST(NoteEditor, RightDragSelectsEachNoteItPassesAndDeleteRemovesTheSelection)
{
    NoteEditorFixture f({ note(0, 0, 60), note(2, 0, 62), note(4, 0, 64) });
    VNNoteContainer& notes = *f.segment->notes();
    f.editor->viewWasPressedForAWhile({ 10, NoteEditorFixture::rowY(60, 60, 12) });
    EXPECT_EQ(notes.selecteNoteIndex(), 0);
    f.editor->viewWasPressedForAWhile({ 110, NoteEditorFixture::rowY(62, 60, 12) });
    EXPECT_EQ(notes.selecteNoteIndex(), 1);
    f.editor->viewWasPressedForAWhile({ 350, NoteEditorFixture::rowY(70, 60, 12) });
    EXPECT_EQ(notes.selecteNoteIndex(), 1) << "empty ground keeps the selection";

    ASSERT_NE(f.editor->deleteAction(), nullptr);
    EXPECT_TRUE(f.editor->deleteAction()->shortcuts().contains(QKeySequence(QKeySequence::Delete)));
    f.editor->deleteAction()->trigger();
    ASSERT_EQ(notes.noteCount(), 2u);
    EXPECT_EQ(notes.noteAtIndex(1)->note, 64);
    EXPECT_EQ(notes.selecteNoteIndex(), -1);
    // One key never loses a note for good: Undo brings it back, Redo takes it again.
    const auto& undo = f.model.undo().undoManager();
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    ASSERT_EQ(notes.noteCount(), 3u);
    EXPECT_EQ(notes.noteAtIndex(1)->note, 62);
    undo->redo();
    ASSERT_EQ(notes.noteCount(), 2u);
    EXPECT_EQ(notes.noteAtIndex(1)->note, 64);
    undo->removeAllActions();

    // A stale index (the container changed behind the editor) removes nothing.
    notes.setSelecteNoteIndex(7);
    f.editor->deleteSelectedNote();
    EXPECT_EQ(notes.noteCount(), 2u);
}

// Every edit of the note editor is one named undo step, undone and redone in place (overlapping
// notes keep their order), and still undoable once the editor has closed.
TEST(NoteEditor, EveryAddedOrRemovedNoteIsUndoneAndRedoneByName)
{
    NoteEditorFixture f({ note(0, 0, 60), note(2, 0, 62), note(2, 0, 62, 960), note(4, 0, 64) });
    VNNoteContainer& notes = *f.segment->notes();
    UndoManager& undo = *f.model.undo().undoManager();
    undo.removeAllActions();
    const auto pitches = [&] {
        std::vector<std::pair<int, int>> out; // (note, duration)
        for (const VNNoteInfo& n : notes.notes())
            out.emplace_back(n.note, n.duration);
        return out;
    };
    const auto before = pitches();
    f.editor->viewWasPressedForAWhile({ 210, NoteEditorFixture::rowY(64, 60, 12) });
    ASSERT_EQ(notes.selecteNoteIndex(), 3);

    // A click on the first of the two overlapping notes at beat 2.
    f.editor->viewWasTapped({ 105, NoteEditorFixture::rowY(62, 60, 12) });
    f.loop.drain();
    ASSERT_EQ(notes.noteCount(), 3u);
    EXPECT_EQ(notes.selecteNoteIndex(), 2) << "the selection stays on its note";
    EXPECT_EQ(undo.undoActionName(), "Delete Note");
    undo.undo();
    EXPECT_EQ(pitches(), before) << "back in its place, before the note it overlaps";
    EXPECT_EQ(notes.selecteNoteIndex(), 3);
    EXPECT_EQ(undo.redoActionName(), "Delete Note");
    undo.redo();
    EXPECT_EQ(notes.noteCount(), 3u);
    EXPECT_EQ(notes.noteAtIndex(1)->duration, 960);
    undo.undo();

    // A click on empty ground.
    f.editor->viewWasTapped({ 350, NoteEditorFixture::rowY(66, 60, 12) });
    f.loop.drain();
    ASSERT_EQ(notes.noteCount(), 5u);
    EXPECT_EQ(undo.undoActionName(), "Add Note");
    undo.undo();
    EXPECT_EQ(pitches(), before);
    EXPECT_EQ(undo.redoActionName(), "Add Note");
    undo.redo();
    ASSERT_EQ(notes.noteCount(), 5u);
    EXPECT_EQ(notes.noteAtIndex(4)->note, 66);

    // The editor closes; its edits stay undoable.
    f.editor.reset();
    undo.undo();
    EXPECT_EQ(pitches(), before);
}

namespace {

// An editor that says whether it asked for a frame since it was last asked.
template <class Editor> struct Watching : Editor {
    using Editor::Editor;
    bool asked = false;
    void redrawView() override
    {
        asked = true;
        Editor::redrawView();
    }
};

} // namespace

// Every change of a segment's notes is drawn by every editor open on it, whichever editor or
// undo step made it: a second note editor and the timeline (its lane's preview) each ask for a
// frame, also for the undo and redo of an edit whose editor has closed since.
TEST(NoteEditor, EveryOpenEditorRedrawsEveryChangeOfItsSegmentsNotes)
{
    NoteEditorFixture f({ note(0, 0, 60), note(4, 0, 64) });
    UndoManager& undo = *f.model.undo().undoManager();
    undo.removeAllActions();
    Watching<KRNoteEditViewController> other(f.model);
    other.openGLViewDidChangeScaleFactor(nullptr, 1);
    resizeAndLayOut(other.view(), QSize(1000, 760));
    Watching<KRWaveViewController> timeline(f.model);
    timeline.openGLViewDidChangeScaleFactor(nullptr, 1);
    timeline.view()->resize(1000, 600);
    const auto row = [](int n) { return NoteEditorFixture::rowY(n, 60, 12); };
    const auto shown = [&] {
        std::vector<int> out;
        for (const VNNoteInfo& n : f.notes().notes())
            out.push_back(n.note);
        out.push_back(f.notes().selecteNoteIndex());
        return out;
    };
    const std::pair<const char*, std::function<void()>> edits[] = {
        { "a note added by the first editor",
            [&] {
                f.editor->viewWasTapped({ 350, row(66) });
            } },
        { "that editor closed, its addition undone",
            [&] {
                f.editor.reset();
                undo.undo();
            } },
        { "and redone", [&] { undo.redo(); } },
        { "a note removed by the other editor",
            [&] {
                other.viewWasTapped({ 10, row(60) });
            } },
        { "a note selected",
            [&] {
                other.viewWasPressedForAWhile({ 210, row(64) });
            } },
        { "the selected note deleted", [&] { other.deleteSelectedNote(); } },
        { "the deletion undone", [&] { undo.undo(); } },
        { "notes cut on the timeline",
            [&] {
                f.controller->setSelectedTrack(f.music);
                f.controller->setSelectedRange({ 1.9, 0.2 });
                ASSERT_TRUE(f.controller->editCommands().cut());
            } },
        { "the cut undone", [&] { undo.undo(); } },
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        f.loop.drain(); // the last event ends
        other.asked = timeline.asked = false;
        const auto before = shown();
        edit();
        EXPECT_NE(shown(), before) << "nothing changed";
        EXPECT_TRUE(other.asked);
        EXPECT_TRUE(timeline.asked);
    }
}

TEST(NoteEditor, ANoteAddedWhilePlayingIsInTheRenderThreadsSnapshot)
{
    NoteEditorFixture f({ note(0, 0, 60) });
    const auto published = f.segment->notes()->publishedNotes(); // what the track unit reads
    f.editor->viewWasTapped({ 200, NoteEditorFixture::rowY(66, 60, 12) });
    const auto scope = published->read();
    ASSERT_TRUE(scope);
    ASSERT_EQ(scope->size(), 2u);
    EXPECT_EQ((*scope)[1].beat, 4);
    EXPECT_EQ((*scope)[1].note, 66);
}

TEST(NoteEditor, AddedNotesAreSavedInStartOrderAtDivision3840)
{
    NoteEditorFixture f({ note(1, 0, 60) });
    f.editor->viewWasTapped({ 150, NoteEditorFixture::rowY(64, 60, 12) }); // beat 3
    f.editor->viewWasTapped({ 25, NoteEditorFixture::rowY(62, 60, 12) }); // beat 0.5
    QTemporaryDir dir;
    const std::filesystem::path url = dir.filePath("notes.mid").toStdString();
    ASSERT_TRUE(f.segment->writeToURL(url, true, nullptr, { 120, 4, 4 }));

    QProcess midicsv;
    midicsv.start("midicsv", { QString::fromStdString(url.string()) });
    ASSERT_TRUE(midicsv.waitForFinished(60000));
    ASSERT_EQ(midicsv.exitCode(), 0) << midicsv.readAllStandardError().toStdString();
    std::vector<std::pair<int, int>> ons; // (tick, note)
    bool header = false;
    for (const QString& line : QString::fromUtf8(midicsv.readAllStandardOutput()).split('\n')) {
        const QStringList fields = line.split(',');
        if (fields.size() >= 6 && fields[2].trimmed() == "Header")
            header = fields[5].trimmed() == "3840";
        if (fields.size() >= 6 && fields[2].trimmed() == "Note_on_c" && fields[5].trimmed().toInt() > 0)
            ons.emplace_back(fields[1].trimmed().toInt(), fields[4].trimmed().toInt());
    }
    EXPECT_TRUE(header) << "division 3840";
    const std::vector<std::pair<int, int>> expected { { 1920, 62 }, { 3840, 60 }, { 11520, 64 } };
    EXPECT_EQ(ons, expected);
}
