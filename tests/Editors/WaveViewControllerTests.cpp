#include "KRMusicSegment.h"
#include "KROpenGLView.h"
#include "KRWaveViewInstrument.h"
#include "RecordingGL.h"
#include "VNViewController.h"
#include "WaveViewFixture.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Runs frames of the fake clock until the animation ends (or the limit passes).
void runAnimation(WaveViewFixture& f, double limit = 5)
{
    for (double t = 0; t < limit && f.controller->animating(); t += 1.0 / 60)
        f.frame();
}

} // namespace

TEST(WaveViewController, ViewStateAndGeometry)
{
    WaveViewFixture f(3);
    KRWaveViewController& c = *f.controller;
    EXPECT_EQ(c.timeScale(), 0.01);
    c.setTimeScale(0);
    EXPECT_EQ(c.timeScale(), 0.00001);
    c.setTimeScale(1e9);
    EXPECT_EQ(c.timeScale(), 10000);
    c.setTimeScale(0.01);
    c.setTimeOffset(-3);
    EXPECT_EQ(c.timeOffset(), -3);
    c.setTimeOffset(0);

    // Ruler band 48, lanes 96 at scale 1; the band maps to the lane scrolled under it.
    struct Case {
        double trackOffset, trackScale, y;
        int track; // -1: none
    };
    const Case cases[] = {
        { 0, 1, 47.9, -1 },
        { 0, 1, 48, 0 },
        { 0, 1, 48 + 96, 1 },
        { 0, 1, 48 + 3 * 96 - 0.1, 2 },
        { 0, 1, 48 + 3 * 96, -1 },
        { 96, 1, 47.9, 0 },
        { 96, 1, 10, 0 },
        { 0, 2, 48 + 191, 0 },
        { 0, 2, 48 + 192, 1 },
        { 2.5 * 96, 1, 48, 2 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << k.trackOffset << " scale " << k.trackScale << " y " << k.y);
        c.setTrackOffset(k.trackOffset);
        c.setTrackScale(k.trackScale);
        const auto track = c.trackAtLocation(QPointF(12345, k.y));
        EXPECT_EQ(track, k.track < 0 ? nullptr : f.tracks[std::size_t(k.track)]);
    }

    c.setTrackOffset(10);
    c.setTrackScale(1);
    c.setTimeOffset(1);
    auto segment = f.addSegment(1, 2, 1.5);
    EXPECT_EQ(c.rectForSegment(*segment, *f.tracks[1]), QRectF(100, 48 + 96 - 10, 150, 96));

    // Each editor sizes itself: a second one on a view twice as dense leaves this one's lanes be.
    KRWaveViewController dense(f.model);
    dense.openGLViewDidChangeScaleFactor(nullptr, 2);
    EXPECT_EQ(dense.geometry().rulerHeight, 96);
    EXPECT_EQ(dense.laneHeight(), 192);
    EXPECT_EQ(c.rectForSegment(*segment, *f.tracks[1]), QRectF(100, 48 + 96 - 10, 150, 96));
}

TEST(WaveViewController, ByDefaultThePlayheadIsTheModelsPosition)
{
    WaveViewFixture f(1);
    f.controller->setTransport(KRWaveViewTransport::model(f.model));
    f.controller->setCurrentPosition(4.5);
    EXPECT_EQ(f.model.currentPosition(), 4.5);
    EXPECT_EQ(f.controller->currentPosition(), 4.5);
    EXPECT_EQ(f.controller->playheadTime(), 4.5);
}

// A timeline made while the transport stands away from the start (the mixer swapped back
// for it) draws its playhead where the transport is.
TEST(WaveViewController, ANewTimelineDrawsThePlayheadWhereTheTransportStands)
{
    WaveViewFixture f(1);
    f.position = 4.5;
    KRWaveViewController fresh(f.model);
    KRWaveViewTransport t;
    t.currentPosition = [&f] { return f.position; };
    t.playing = [] { return false; };
    fresh.setTransport(t);
    fresh.view()->resize(1000, 600);
    EXPECT_EQ(fresh.playheadTime(), 4.5);
}

TEST(WaveViewController, InstrumentsAndTheSegmentEditorFollowTheSelection)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    EXPECT_TRUE(c.addInstrument(std::make_unique<KRWaveViewInstrument>(&c), "Plain"));
    EXPECT_FALSE(c.addInstrument(std::make_unique<KRWaveViewInstrument>(&c), "Plain"));
    EXPECT_FALSE(c.addInstrument(std::make_unique<KRWaveViewInstrument>(&c), ""));
    EXPECT_NE(c.instrumentForName("Plain"), nullptr);
    c.removeInstrumentNamed("Plain");
    EXPECT_EQ(c.instrumentForName("Plain"), nullptr);

    int editors = 0;
    const KRWaveViewController::InstrumentFactory standardEditor = KRWaveViewController::segmentEditorFactory();
    KRWaveViewController::segmentEditorFactory() = [&editors](KRWaveViewController* controller) {
        ++editors;
        return std::make_unique<KRWaveViewInstrument>(controller);
    };
    auto a = f.addSegment(0, 0, 1);
    auto b = f.addSegment(0, 2, 1);
    c.setSelectedSegment(a);
    c.setSelectedSegment(a);
    EXPECT_EQ(editors, 1);
    KRWaveViewInstrument* first = c.instrumentForName("SegmentEditor");
    ASSERT_NE(first, nullptr);
    c.setSelectedSegment(b);
    EXPECT_EQ(editors, 2);
    EXPECT_EQ(c.selectedSegment(), b);

    c.setSelectedRange({ 2, 1 });
    c.resetSelection();
    EXPECT_TRUE(KRWaveViewController::isEmptySelection(c.selectedRange()));
    EXPECT_EQ(c.selectedSegment(), nullptr);
    EXPECT_EQ(c.instrumentForName("SegmentEditor"), nullptr);

    // A selected segment that goes away is not kept alive by the selection, and clearing the
    // selection still drops its editor.
    c.setSelectedSegment(a);
    f.tracks[0]->removeSegment(a);
    a.reset();
    f.loop.drain();
    EXPECT_EQ(c.selectedSegment(), nullptr);
    f.model.notificationCenter().post(kKRResetSelectionNotification);
    EXPECT_EQ(c.instrumentForName("SegmentEditor"), nullptr);
    KRWaveViewController::segmentEditorFactory() = standardEditor;
}

// The strip of the selected track slides in beside the lanes, and is replaced at once by
// another track's; null slides it out. A strip taller than the view scrolls in its holder.
TEST(WaveViewController, StripSlidesInAndOutAndSwitchesWithoutAnimation)
{
    std::vector<std::string> made;
    KRWaveViewController::stripFactory() = [&made](KRModel&, const std::shared_ptr<KRSoundBus>& bus) {
        auto* strip = new VNViewController;
        strip->setTitle(QString::fromStdString(bus->title()));
        strip->view()->setFixedSize(140, 800);
        made.push_back(bus->title());
        return strip;
    };
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    f.tracks[0]->setTitle("Drums");
    f.tracks[1]->setTitle("Bass");
    c.setSelectedTrack(f.tracks[0], true);
    QCoreApplication::processEvents();
    ASSERT_NE(c.strip(), nullptr);
    EXPECT_EQ(c.strip()->title(), "Drums");
    EXPECT_EQ(c.strip()->parent(), &c) << "the editor owns the strip";
    EXPECT_EQ(c.stripView()->x(), 0);
    const int w = c.stripView()->width();
    EXPECT_GT(w, 140) << "taller than the view: a scroll bar beside the strip";
    EXPECT_EQ(c.glView()->geometry(), QRect(w, 0, 1000 - w, 600));
    EXPECT_EQ(c.selectedTrackIndex(), 0);

    QPointer<VNViewController> first = c.strip();
    c.setSelectedTrack(f.tracks[1], true);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(c.strip()->title(), "Bass");
    EXPECT_EQ(c.stripView()->x(), 0);
    EXPECT_EQ(c.selectedTrackIndex(), 1);

    QPointer<VNViewController> second = c.strip();
    c.setSelectedTrack(nullptr, true);
    EXPECT_EQ(c.strip(), nullptr);
    EXPECT_EQ(c.selectedTrack(), nullptr);
    EXPECT_EQ(c.selectedTrackIndex(), -1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(c.glView()->geometry(), QRect(0, 0, 1000, 600));
    EXPECT_EQ(made, (std::vector<std::string> { "Drums", "Bass" }));
    KRWaveViewController::stripFactory() = nullptr;
}

TEST(WaveViewController, UndoingARangeChangeRestoresSegmentAndSelection)
{
    WaveViewFixture f(1);
    KRWaveViewController& c = *f.controller;
    auto segment = f.addSegment(0, 1, 2);
    const auto& undo = f.model.undo().undoManager();
    undo->removeAllActions();
    c.undoSelectedRange({ 1.5, 1 }, segment);
    c.undoFadeInChange(0.25, segment);
    f.loop.drain(); // the pass ends: one undo step
    EXPECT_EQ(segment->range(), (VNTimeRange { 1.5, 1 }));
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 1.5, 1 }));
    EXPECT_EQ(segment->fadeInInterval(), 0.25);
    undo->undo();
    EXPECT_EQ(segment->range(), (VNTimeRange { 1, 2 }));
    EXPECT_EQ(c.selectedRange(), (VNTimeRange { 1, 2 }));
    EXPECT_EQ(segment->fadeInInterval(), 0);
    undo->redo();
    EXPECT_EQ(segment->range(), (VNTimeRange { 1.5, 1 }));
    EXPECT_EQ(segment->fadeInInterval(), 0.25);

    // The controller's actions go with it.
    f.controller.reset();
    EXPECT_NO_FATAL_FAILURE(undo->undo());
}

TEST(WaveViewAnimation, FlingsStopShortOfTheStartAndBounceBack)
{
    WaveViewFixture f(3);
    KRWaveViewController& c = *f.controller;
    // At timeScale 0.01 the deceleration is 30 s/s^2: a speed of sqrt(60) s/s would end 1 s
    // before the start, sqrt(240) 4 s before it.
    struct Case {
        double startOffset, pixelsPerSecond, stop;
    };
    const Case cases[] = {
        { 0, std::sqrt(60.0) / 0.01, -0.25 }, { 0, std::sqrt(240.0) / 0.01, -0.5 }, { -0.5, 0, 0 }, { -0.5, -3000, 0 },
        { 2, -1000, 2 + 10.0 * 10 / (2 * 30) }, // leftwards: later in time, free
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "from " << k.startOffset << " at " << k.pixelsPerSecond);
        c.setTimeOffset(k.startOffset);
        c.startRelaxationAnimationWithVelocity(QPointF(k.pixelsPerSecond, 0));
        EXPECT_NEAR(c.timeAccelerator().positionOnFullStop(), k.stop, 1e-9);
        runAnimation(f);
        EXPECT_FALSE(c.animating());
        if (k.stop <= 0)
            EXPECT_EQ(c.timeOffset(), 0); // exactly, once settled
        else
            EXPECT_NEAR(c.timeOffset(), k.stop, 1e-9);
    }

    // A view pulled past the start comes back in T.
    c.setTimeOffset(-0.5);
    c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    EXPECT_NEAR(c.timeAccelerator().timestampOnFullStop(), c.geometry().bounceDuration, 1e-12);

    // Lanes that all fit come back to 0 whatever the fling.
    for (double vy : { -5000.0, 0.0, 5000.0 }) {
        c.setTrackOffset(30);
        c.startRelaxationAnimationWithVelocity(QPointF(0, vy));
        runAnimation(f);
        EXPECT_FALSE(c.animating());
        EXPECT_EQ(c.trackOffset(), 0);
    }
}

TEST(WaveViewAnimation, LanesBeyondTheScreenStopAtTheirLimits)
{
    WaveViewFixture f(20); // 20 x 96 = 1920 pixels of lanes in 600 - 48 visible
    KRWaveViewController& c = *f.controller;
    const double M = 20 * 96 - (600 - 48);
    c.setTrackOffset(M + 40);
    c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    runAnimation(f);
    EXPECT_FALSE(c.animating());
    EXPECT_EQ(c.trackOffset(), M);
    // A hard fling downwards overshoots by at most the overscroll, then settles at the limit.
    c.setTrackOffset(M - 10);
    c.startRelaxationAnimationWithVelocity(QPointF(0, -20000));
    EXPECT_NEAR(c.trackAccelerator().positionOnFullStop(), M + 50, 1e-6);
    runAnimation(f);
    EXPECT_FALSE(c.animating());
    EXPECT_EQ(c.trackOffset(), M);
}

TEST(WaveViewAnimation, AutoscrollMovesThePlayheadThenTheView)
{
    struct Case {
        double timeScale, from, to;
        bool viewScrolls;
    };
    // 1000 pixels wide: at 0.01 s/px 60 % of the width is 6 s.
    const Case cases[] = {
        { 0.01, 5.0, 5.1, false },
        { 0.01, 6.5, 6.6, true },
        { 0.0005, 0.1, 0.11, true },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << k.timeScale << " at " << k.to);
        WaveViewFixture f(2);
        KRWaveViewController& c = *f.controller;
        c.setTimeScale(k.timeScale);
        f.position = k.from;
        f.playing = true;
        c.modelStateDidChange(); // playback starts: the first step only records
        EXPECT_FALSE(c.animating());
        f.position = k.to;
        c.outputStatisticsDidChange();
        ASSERT_TRUE(c.autoScrolling());
        EXPECT_NEAR(c.cursorAccelerator().velocity, 1, 1e-6);
        for (int i = 0; i < 30; ++i)
            f.frame();
        EXPECT_NEAR(c.playheadTime(), k.to + 0.5, 1e-3);
        EXPECT_NEAR(c.timeOffset(), k.viewScrolls ? 0.5 : 0, 1e-3);
    }
}

// A jump of the playhead keeps it in view: Home while the view scrolls along stops that
// scroll and shows the start, from where the autoscroll follows on; a jump out of sight
// while stopped brings the playhead 30 % into the view, never before time 0; a jump within
// the view leaves the view where it is.
TEST(WaveViewAnimation, AJumpOfThePlayheadKeepsItInView)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    c.setTimeScale(0.01); // 10 s across the 1000 pixels
    c.setTimeOffset(14);
    f.position = 20.5;
    f.playing = true;
    c.modelStateDidChange();
    f.position = 20.6;
    c.outputStatisticsDidChange();
    ASSERT_NE(c.timeAccelerator().velocity, 0) << "the view scrolls along";

    c.setCurrentPosition(0);
    for (int i = 0; i < 10; ++i)
        f.frame();
    EXPECT_EQ(c.timeOffset(), 0);
    EXPECT_EQ(c.timeAccelerator().velocity, 0);
    f.position = 0.1;
    c.outputStatisticsDidChange();
    f.position = 0.2;
    c.outputStatisticsDidChange();
    ASSERT_TRUE(c.autoScrolling());
    for (int i = 0; i < 30; ++i)
        f.frame();
    EXPECT_NEAR(c.playheadTime(), 0.7, 1e-3);
    EXPECT_EQ(c.timeOffset(), 0);

    f.playing = false;
    c.modelStateDidChange();
    c.setCurrentPosition(50);
    const double lead = 50 - c.timeOffset(); // 30 % of the view's width
    EXPECT_GT(lead, 2.9);
    EXPECT_LT(lead, 3.1);
    const double offset = c.timeOffset();
    c.setCurrentPosition(52);
    EXPECT_EQ(c.timeOffset(), offset);
    c.setCurrentPosition(offset - 0.01);
    EXPECT_NEAR(c.timeOffset(), offset - 0.01 - lead, 1e-9);
    c.setCurrentPosition(1);
    EXPECT_EQ(c.timeOffset(), 0);
    EXPECT_EQ(f.position, 1);
}

TEST(WaveViewAnimation, ARepeatedPositionNeitherStallsNorJumpsThePlayhead)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    f.position = 2;
    f.playing = true;
    c.modelStateDidChange();
    f.position = 2.1;
    c.outputStatisticsDidChange();
    f.frame();
    const double before = c.playheadTime();
    // The meters come every frame, the transport's position once per buffer.
    for (int i = 0; i < 3; ++i) {
        c.outputStatisticsDidChange();
        f.frame();
        const double now = c.playheadTime();
        ASSERT_TRUE(std::isfinite(now));
        EXPECT_NEAR(now - before, (i + 1) / 60.0, 1e-6);
    }
    EXPECT_TRUE(c.autoScrolling());
    EXPECT_EQ(c.cursorAccelerator().velocity, 1.0f * 1.0);

    // The user scrolled between two steps: the rate turns negative and the motion stops.
    c.setTimeOffset(1.5);
    f.position = 2.2;
    c.outputStatisticsDidChange();
    f.frame();
    f.frame();
    EXPECT_FALSE(c.animating());
    EXPECT_TRUE(std::isfinite(c.playheadTime()));
}

TEST(WaveViewAnimation, StateChangesAreFollowedAgainAfterTheViewReappears)
{
    WaveViewFixture f(1);
    KRWaveViewController& c = *f.controller;
    c.viewDidAppear(false);
    c.viewWillDisappear(false);
    c.viewDidAppear(false);
    f.playing = true;
    f.position = 1;
    c.outputStatisticsDidChange();
    f.position = 1.05;
    c.outputStatisticsDidChange();
    ASSERT_TRUE(c.animating());
    f.model.notificationCenter().post(KRModelStateDidChangeNotification);
    EXPECT_FALSE(c.animating());
}

TEST(WaveViewController, AFrameDrawsItsLanesInAFewBatchedCalls)
{
    WaveViewFixture f(8);
    KRWaveViewController& c = *f.controller;
    for (int lane = 0; lane < 8; ++lane)
        for (int k = 0; k < 20; ++k)
            f.addSegment(lane, k * 0.5, 0.45);
    c.setSelectedRange({ 1, 2 });
    f.position = 3;
    c.setCurrentPosition(3);
    RecordingGL gl;
    c.openGLViewRenderContent(c.glView(), QRectF());
    f.loop.drain(); // the waveforms arrive
    gl.clear();
    c.openGLViewRenderContent(c.glView(), QRectF()); // and become tiles of the atlas
    EXPECT_GE(gl.subImageUploads, 160);
    long vertices = 0;
    for (const RecordedDraw& d : gl.draws)
        vertices += d.count;
    // 160 segments, each a fill, a waveform and two edges, besides lanes, rulers and playhead:
    // fills, lines, text and waveform tiles share the atlas's page, so the frame is one draw of
    // what comes before the first text and one of the rest.
    EXPECT_GT(vertices, 160 * 6 * 4);
    EXPECT_EQ(gl.draws.size(), 2u);
    EXPECT_EQ(gl.count("TexImage2D"), 0);
    // The frame never enables what OpenGL ES 1.1 does not know (GL_ALPHA as a capability).
    EXPECT_GE(gl.count("Enable(3042)"), 1); // blending on
    EXPECT_EQ(gl.count("Enable(6406)"), 0);

    // Drawn the same again, the lanes come from their picture; no tile is made again.
    gl.subImageUploads = 0;
    c.openGLViewRenderContent(c.glView(), QRectF());
    c.openGLViewRenderContent(c.glView(), QRectF());
    EXPECT_EQ(gl.subImageUploads, 0) << "tiles are made once and drawn again";
    EXPECT_TRUE(c.glView()->contentLayer().drawnFromPicture());
    c.glView()->contentLayer().release();
    f.controller.reset(); // its glyph textures go while the fake that made them is installed
}

TEST(WaveViewController, SegmentsAreClippedToTheVisibleTime)
{
    WaveViewFixture f(1);
    KRWaveViewController& c = *f.controller;
    const auto rects = [](const RecordingGL& gl) {
        std::vector<QRectF> out; // every fill after the lane's, as (x, width)
        for (const RecordedDraw& d : gl.draws)
            if (d.mode == GL_TRIANGLE_STRIP)
                out.emplace_back(QPointF(d.vertices[0], d.vertices[1]), QPointF(d.vertices[6], d.vertices[7]));
        if (!out.empty())
            out.erase(out.begin());
        return out;
    };
    // Each added segment goes to the front of the track's list.
    f.addSegment(0, 10, 3); // clipped at the right edge
    f.addSegment(0, 11, 1); // starts exactly at the visible end: zero width
    f.addSegment(0, 0.5, 1.5); // clipped at the left edge
    f.addSegment(0, 0, 1); // ends exactly at the visible start: not drawn
    {
        RecordingGL gl;
        c.setTimeOffset(1);
        c.drawTrack(f.tracks[0], QRectF(0, 48, 1000, 95), nullptr);
        // Drawn from the last of the track's list to the first (which ends on top).
        const std::vector<QRectF> drawn = rects(gl);
        ASSERT_EQ(drawn.size(), 3u);
        EXPECT_EQ(drawn[0], QRectF(900, 48, 100, 95));
        EXPECT_EQ(drawn[1], QRectF(1000, 48, 0, 95));
        EXPECT_EQ(drawn[2], QRectF(0, 48, 100, 95));
        f.controller->invalidateCache();
    }
    {
        // Pulled past the start: the lanes and segments begin where time 0 is.
        RecordingGL gl;
        c.setTimeOffset(-3);
        c.drawTrack(f.tracks[0], QRectF(300, 48, 700, 95), nullptr);
        const std::vector<QRectF> drawn = rects(gl);
        ASSERT_EQ(drawn.size(), 2u);
        EXPECT_EQ(drawn[0], QRectF(350, 48, 150, 95));
        EXPECT_EQ(drawn[1], QRectF(300, 48, 100, 95));
        f.controller->invalidateCache();
    }
}

TEST(WaveViewController, TakesBeingRecordedAreTintedRed)
{
    WaveViewFixture f(1);
    KRWaveViewController& c = *f.controller;
    auto take = std::make_shared<KRAudioSegment>();
    take->setRange({ 0, 2 });
    KRWaveViewTransport t = c.transport();
    t.liveRecordingSegments
        = [take](const KRSoundTrack&) { return std::optional<std::vector<std::shared_ptr<KRTrackSegment>>>({ take }); };
    c.setTransport(t);
    RecordingGL gl;
    c.drawTrack(f.tracks[0], QRectF(0, 48, 1000, 95), nullptr);
    // The lane, then the take: a quarter red over the lane's grey.
    std::vector<const RecordedDraw*> fills;
    for (const RecordedDraw& d : gl.draws)
        if (d.mode == GL_TRIANGLE_STRIP)
            fills.push_back(&d);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_NEAR(fills[1]->colors[0], 0.25 + 0.75 * 0.333, 1e-6);
    EXPECT_NEAR(fills[1]->colors[1], 0.75 * 0.333, 1e-6);
    EXPECT_NEAR(fills[1]->vertices[6], 200, 1e-9);
    c.invalidateCache();
}

// A muted track's lane says so in its title and draws its segments' contents grey, as a muted
// segment's; unmuted, it is drawn as before.
TEST(WaveViewController, AMutedTracksLaneIsTitledMutedAndGreyedOut)
{
    WaveViewFixture f(2);
    KRWaveViewController& c = *f.controller;
    auto segment = std::make_shared<KRMusicSegment>();
    VNNoteInfo n {};
    n.duration = 3840;
    n.note = 60;
    n.velocity = 100;
    segment->notes()->addNote(n);
    segment->setRange({ 0, 2 });
    f.tracks[0]->addSegment(segment);
    f.loop.drain();
    // The fill of the one note bar: the last fill of the lane.
    const auto noteColour = [&] {
        RecordingGL gl;
        c.drawTrack(f.tracks[0], QRectF(0, 48, 1000, 95), nullptr);
        const RecordedDraw* last = nullptr;
        for (const RecordedDraw& d : gl.draws)
            if (d.mode == GL_TRIANGLE_STRIP)
                last = &d;
        return last ? std::vector<float>(last->colors.begin(), last->colors.begin() + 3) : std::vector<float>();
    };
    c.setSelectedTrack(f.tracks[1]);
    EXPECT_EQ(c.laneLabel(0), "Track 1");
    EXPECT_EQ(noteColour(), (std::vector<float> { 0, 1, 0 }));

    f.model.setTrackMute(f.tracks[0], true);
    f.model.setTrackMute(f.tracks[1], true);
    EXPECT_EQ(c.laneLabel(0), "Track 1 (Muted)");
    EXPECT_EQ(c.laneLabel(1), "Track 2 (Muted) (Selected)");
    const float grey = 0.333f;
    EXPECT_EQ(noteColour(), (std::vector<float> { grey, grey, grey }));

    f.model.setTrackMute(f.tracks[0], false);
    EXPECT_EQ(c.laneLabel(0), "Track 1");
    EXPECT_EQ(noteColour(), (std::vector<float> { 0, 1, 0 }));
    c.invalidateCache();
}
