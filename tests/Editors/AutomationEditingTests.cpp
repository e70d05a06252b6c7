// The automation policy, editor and drawer on lanes of 96 pixels under a 48-pixel ruler band,
// at 0.01 s per pixel: a value v lies at laneTop + 96 x (1 - v).

#include "KRAutomationDrawer.h"
#include "KRGLDrawing.h"
#include "KRWaveViewAutomationEditor.h"
#include "KRWaveViewAutomationPolicy.h"
#include "RecordingGL.h"
#include "WaveViewFixture.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

const std::string kVolume(kKRVolumeParameter);
const std::string kPan(kKRLeftPanParameter);

struct AutomationFixture : WaveViewFixture {
    AutomationFixture()
        : WaveViewFixture(2)
    {
        model.undo().undoManager()->removeAllActions();
    }
    KRWaveViewAutomationEditor& editor()
    {
        return *dynamic_cast<KRWaveViewAutomationEditor*>(controller->instrumentForName("AutomationEditor"));
    }
    KRWaveViewAutomationPolicy policy() { return KRWaveViewAutomationPolicy(controller.get()); }
    std::vector<KRAutomationMark> marks(int track, const std::string& name)
    {
        return tracks[std::size_t(track)]->automationMarksCopy(name);
    }
};

// y of value v in lane n.
double yOf(double v, int n) { return 48 + 96 * n + 96 * (1 - v); }
// The value at height y of lane 0.
double valueAt(double y) { return 1 - (y - 48) / 96; }

} // namespace

TEST(AutomationPolicy, LanesCurvesAndMarksUnderAPoint)
{
    AutomationFixture f;
    const auto& t1 = f.tracks[1];
    t1->addAutomationMark({ 1, 0.5f }, kVolume);
    t1->addAutomationMark({ 3, 0.5f }, kVolume);
    t1->addAutomationMark({ 2, 0.25f }, kPan);
    auto p = f.policy();

    struct LaneCase {
        double trackOffset, y;
        long lane;
    };
    const LaneCase lanes[] = {
        { 0, 47, -1 },
        { 0, 48, 0 },
        { 0, 48 + 96, 1 },
        { 0, 48 + 192, -1 },
        { -60, 60, -1 }, // an upward overscroll: above the first lane
        { 96, 47, -1 }, // a lane scrolled under the rulers is not pressed through them
        { 96, 48, 1 },
    };
    for (const LaneCase& k : lanes) {
        f.controller->setTrackOffset(k.trackOffset);
        EXPECT_EQ(f.policy().laneIndexAtLocation({ 100, k.y }), k.lane) << k.trackOffset << " " << k.y;
    }
    f.controller->setTrackOffset(0);

    EXPECT_EQ(p.parameterAtLocation({ 200, yOf(0.5, 1) + 21 }), kVolume);
    EXPECT_EQ(p.parameterAtLocation({ 200, yOf(0.5, 1) - 23 }), std::nullopt);
    EXPECT_EQ(p.parameterAtLocation({ 200, yOf(0.5, 0) }), std::nullopt) << "another lane";
    const auto mark = p.markAtLocation({ 310, yOf(0.5, 1) - 10 });
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->track, t1);
    EXPECT_EQ(mark->parameter, kVolume);
    EXPECT_EQ(mark->index, 1u);
    EXPECT_FALSE(p.markAtLocation({ 322, yOf(0.5, 1) }));
    EXPECT_EQ(p.validTimeRangeForMark(*mark), (VNTimeRange { 1, 1e10 - 1 }));
    EXPECT_EQ(p.validTimeRangeForMark({ t1, kVolume, 0 }), (VNTimeRange { -1e10, 3 + 1e10 }));
    EXPECT_EQ(p.validTimeRangeForMark({ t1, kVolume, 2 }), (VNTimeRange { 0, 0 }));

    // A volume parameter without marks is passed over: the pan curve below it is found.
    t1->setAutomationMarks(kVolume, {});
    EXPECT_EQ(f.policy().parameterAtLocation({ 200, yOf(0.25, 1) }), kPan);
}

TEST(AutomationEditor, HoldingOnACurveAddsOrRemovesAMarkAsOneUndoStep)
{
    AutomationFixture f;
    const auto& t0 = f.tracks[0];
    t0->addAutomationMark({ 1, 0.5f }, kVolume);
    t0->addAutomationMark({ 3, 0.5f }, kVolume);
    f.model.setAutomationParameter(kVolume, true, t0);
    f.loop.drain();

    f.editor().markWasPressedForAWhile({ 200, yOf(0.1, 0) }); // away from any curve
    EXPECT_EQ(f.marks(0, kVolume).size(), 2u);

    f.editor().markWasPressedForAWhile({ 200, yOf(0.5, 0) + 10 }); // on the curve between the marks
    f.loop.drain();
    ASSERT_EQ(f.marks(0, kVolume).size(), 3u);
    EXPECT_EQ(f.marks(0, kVolume)[1].time, 2.0f);
    EXPECT_NEAR(f.marks(0, kVolume)[1].value, 0.5 - 10.0 / 96, 1e-6);
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(f.marks(0, kVolume).size(), 2u);

    // The last marks removed switch the parameter off; undo switches it on again.
    f.editor().markWasPressedForAWhile({ 100, yOf(0.5, 0) });
    f.editor().markWasPressedForAWhile({ 300, yOf(0.5, 0) });
    f.loop.drain();
    EXPECT_TRUE(f.marks(0, kVolume).empty());
    EXPECT_FALSE(f.model.isAutomationParameterEnabled(kVolume, *t0));
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(f.marks(0, kVolume).size(), 2u);
    EXPECT_TRUE(f.model.isAutomationParameterEnabled(kVolume, *t0));
}

TEST(AutomationEditor, DraggedMarksStayBetweenTheirNeighboursAndInsideTheLane)
{
    struct Case {
        const char* name;
        int mark; // index of the mark at 1, 2 or 3 s
        QPointF translation;
        float time, value;
    };
    const Case cases[] = {
        { "a middle mark left past its neighbour", 1, { -300, 0 }, 1.00001f, 0.5f },
        { "a middle mark right past its neighbour", 1, { 300, 0 }, 2.99999f, 0.5f },
        { "the first mark before the start", 0, { -500, 0 }, 0.0f, 0.5f },
        { "below the lane", 2, { 50, 200 }, 3.5f, 0.0f },
        { "above the lane", 2, { 0, -200 }, 3.0f, 1.0f },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AutomationFixture f;
        const auto& t1 = f.tracks[1];
        for (float t : { 1.0f, 2.0f, 3.0f })
            t1->addAutomationMark({ t, 0.5f }, kVolume);
        const QPointF from(100 * (k.mark + 1), yOf(0.5, 1));
        f.editor().beginDrag(from);
        f.editor().updateDrag(k.translation / 2, from + k.translation / 2);
        f.editor().updateDrag(k.translation, from + k.translation);
        f.editor().endDrag();
        f.loop.drain();
        const auto marks = f.marks(1, kVolume);
        ASSERT_EQ(marks.size(), 3u);
        EXPECT_FLOAT_EQ(marks[std::size_t(k.mark)].time, k.time);
        EXPECT_FLOAT_EQ(marks[std::size_t(k.mark)].value, k.value);
        for (std::size_t i = 1; i < marks.size(); ++i)
            EXPECT_LT(marks[i - 1].time, marks[i].time) << "no two marks at one time";
        // What the render thread reads follows.
        EXPECT_EQ(t1->automationSnapshot()->find(kVolume)->marks, marks);
        f.model.undo().undoManager()->undo();
        EXPECT_EQ(f.marks(1, kVolume)[std::size_t(k.mark)].time, float(k.mark + 1));
    }

    // Far along the timeline single precision has no 0.00001 s: the mark still stays short of
    // its neighbour.
    AutomationFixture f;
    f.controller->setTimeOffset(3000);
    const auto& t0 = f.tracks[0];
    for (float t : { 3001.0f, 3002.0f })
        t0->addAutomationMark({ t, 0.5f }, kVolume);
    f.editor().beginDrag({ 200, yOf(0.5, 0) });
    f.editor().updateDrag({ -150, 0 }, { 50, yOf(0.5, 0) });
    const auto marks = f.marks(0, kVolume);
    EXPECT_GT(marks[1].time, marks[0].time);
}

// With the lane's segment selected, a mark on a curve over it is added by a hold (which
// selects nothing and leaves the playhead), dragged by the mouse (the segment stays where it
// is) and removed by another hold; the segment's own handles still trim it.
TEST(AutomationEditor, AMarkOverASelectedSegmentIsTheMarksWithTheMouse)
{
    AutomationFixture f;
    const auto& t0 = f.tracks[0];
    auto segment = f.addSegment(0, 1, 3); // x 100..400
    t0->addAutomationMark({ 0.5f, 0.5f }, kVolume);
    t0->addAutomationMark({ 5, 0.5f }, kVolume);
    f.controller->setSelectedTrack(t0);
    f.controller->setSelectedSegment(segment);
    f.controller->setSelectedRange(segment->range());
    f.position = 7;
    QWidget* view = f.controller->glView();
    const QPoint on(250, int(yOf(0.5, 0)));
    auto hold = [&](QPoint at) {
        QTest::mousePress(view, Qt::LeftButton, {}, at);
        f.loop.advance(0.6);
        QTest::mouseRelease(view, Qt::LeftButton, {}, at);
        f.loop.drain();
    };
    auto drag = [&](QPoint from, QPoint by) {
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(view, from + by * step / 4);
        QTest::mouseRelease(view, Qt::LeftButton, {}, from + by);
        f.loop.drain();
    };

    hold(on);
    ASSERT_EQ(f.marks(0, kVolume).size(), 3u);
    EXPECT_FLOAT_EQ(f.marks(0, kVolume)[1].time, 2.5f);
    EXPECT_EQ(f.controller->selectedSegment(), segment);
    EXPECT_EQ(f.position, 7) << "the hold moved the playhead";

    drag(on, { 50, -24 });
    EXPECT_FLOAT_EQ(f.marks(0, kVolume)[1].time, 3.0f);
    EXPECT_NEAR(f.marks(0, kVolume)[1].value, 0.75, 1e-6);
    EXPECT_EQ(segment->range(), (VNTimeRange { 1, 3 })) << "the drag moved the segment";

    hold(on + QPoint(50, -24));
    EXPECT_EQ(f.marks(0, kVolume).size(), 2u);

    t0->addAutomationMark({ 4, 0 }, kVolume); // under the end knob
    drag({ 400, 144 }, { -50, 0 });
    EXPECT_NEAR(segment->range().duration, 2.5, 1e-9);
    EXPECT_FLOAT_EQ(f.marks(0, kVolume)[1].time, 4.0f);
}

// Beside a selected segment's fade-out knob, a drag takes whichever of the knob and the mark
// lies nearer where it starts: the mark moves and the fade stays, or the other way round.
TEST(AutomationEditor, AMarkBesideAFadeHandleIsDraggedWhenItIsTheNearer)
{
    struct Case {
        const char* name;
        QPoint from;
        bool markMoves;
    };
    const Case cases[] = {
        { "on the mark, 10 px from the knob", QPoint(360, 58), true },
        { "between them, nearer the mark", QPoint(357, 55), true },
        { "on the knob, the mark 10 px away", QPoint(350, 48), false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AutomationFixture f;
        const auto& t0 = f.tracks[0];
        auto segment = f.addSegment(0, 1, 3); // x 100..400, y 48..144
        segment->setFadeOutInterval(0.5); // the knob at (350, 48)
        t0->addAutomationMark({ 3.6f, float(1 - 10.0 / 96) }, kVolume); // the dot at (360, 58)
        f.controller->setSelectedTrack(t0);
        f.controller->setSelectedSegment(segment);
        QWidget* view = f.controller->glView();
        QTest::mousePress(view, Qt::LeftButton, {}, k.from);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(view, k.from + QPoint(-30, 20) * step / 4);
        QTest::mouseRelease(view, Qt::LeftButton, {}, k.from + QPoint(-30, 20));
        f.loop.drain();

        const KRAutomationMark mark = f.marks(0, kVolume).at(0);
        if (k.markMoves) {
            // To the time and height under the pointer.
            EXPECT_NEAR(mark.time, (k.from.x() - 30) * 0.01, 1e-5);
            EXPECT_NEAR(mark.value, valueAt(k.from.y() + 20), 1e-5);
            EXPECT_EQ(segment->fadeOutInterval(), 0.5);
        } else {
            EXPECT_FLOAT_EQ(mark.time, 3.6f);
            EXPECT_NEAR(segment->fadeOutInterval(), 0.8, 1e-9);
        }
        EXPECT_EQ(segment->range(), (VNTimeRange { 1, 3 }));
    }
}

TEST(AutomationDrawer, DotsLinesAndTheHeldLastValue)
{
    EXPECT_EQ(KRAutomationDrawer::dotRadius(400), 12);
    EXPECT_EQ(KRAutomationDrawer::dotRadius(96), 6);

    RecordingGL gl;
    auto bus = KRSoundTrack::create(nullptr, KRTrackTypeStereo);
    bus->addAutomationMark({ 10, 0.25f }, kVolume);
    KRAutomationDrawer drawer;
    drawer.setBus(bus.get());
    drawer.setZoom(0.01);
    drawer.setOffset(0);
    drawer.renderFrame(QRectF(0, 100, 2000, 96), nullptr);
    // From the left edge to the mark, the dot, then on to the right edge at the mark's height.
    std::vector<RecordedDraw> lines, fans;
    for (const RecordedDraw& d : gl.draws)
        (d.mode == GL_LINES ? lines : fans).push_back(d);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].vertices, (std::vector<float> { 0, 172, 1000, 172 }));
    EXPECT_EQ(lines[1].vertices, (std::vector<float> { 1000, 172, 2000, 172 }));
    ASSERT_EQ(fans.size(), 1u);
    EXPECT_EQ(fans[0].mode, GLenum(GL_TRIANGLE_FAN));
    // One colour: the volume's.
    EXPECT_FLOAT_EQ(lines[0].colors[0], 0.52f);
    EXPECT_FLOAT_EQ(lines[0].colors[1], 0.11f);
}
