#include "KRMusicSegment.h"
#include "KRMusicSegmentDrawer.h"
#include "RecordingGL.h"
#include "VNNoteContainer.h"
#include "WaveViewFixture.h"

#include <gtest/gtest.h>

namespace {

VNNoteInfo note(int32_t beat, int32_t tick, int32_t duration, uint8_t number)
{
    VNNoteInfo n;
    n.beat = beat;
    n.tick = tick;
    n.duration = duration;
    n.note = number;
    n.velocity = 100;
    return n;
}

std::shared_ptr<KRMusicSegment> segmentWith(std::vector<VNNoteInfo> notes, double duration = 10)
{
    auto segment = std::make_shared<KRMusicSegment>();
    auto container = std::make_shared<VNNoteContainer>();
    for (const VNNoteInfo& n : notes)
        container->addNote(n);
    segment->setNotes(container);
    segment->setRange({ 0, duration });
    return segment;
}

// The filled bars of a frame: (left, top, width, height) of each triangle strip.
std::vector<QRectF> bars(const RecordingGL& gl)
{
    std::vector<QRectF> out;
    for (const RecordedDraw& d : gl.draws)
        if (d.mode == GL_TRIANGLE_STRIP)
            out.emplace_back(QPointF(d.vertices[0], d.vertices[1]), QPointF(d.vertices[6], d.vertices[7]));
    return out;
}

} // namespace

TEST(MusicSegmentDrawer, PitchRowsSpanTheOctavesOfTheNotes)
{
    struct Case {
        std::vector<uint8_t> notes;
        int min, max;
    };
    const Case cases[] = {
        { { 60, 71 }, 60, 72 }, { { 60, 71, 72 }, 60, 84 }, { { 5 }, 0, 12 }, { { 127 }, 120, 132 },
        { { 255 }, 120, 132 }, // out of range from a file: clamped to 127, never wrapped
    };
    for (const Case& c : cases) {
        auto segment = segmentWith({});
        for (uint8_t n : c.notes)
            segment->notes()->addNote(note(0, 0, 100, n));
        const auto range = KRMusicSegmentDrawer::pitchRange(*segment->notes());
        EXPECT_EQ(range.min, c.min);
        EXPECT_EQ(range.max, c.max);
    }
    EXPECT_LE(KRMusicSegmentDrawer::pitchRange(*segmentWith({})->notes()).rows(), 0);
}

TEST(MusicSegmentDrawer, NoteTimesAtTempoAndQuantization)
{
    const KRTimeSignature fourFour { 4, 4 };
    EXPECT_DOUBLE_EQ(KRMusicSegmentDrawer::noteLength(note(0, 0, 3840, 60), 120), 0.5);
    EXPECT_DOUBLE_EQ(KRMusicSegmentDrawer::noteLength(note(0, 0, 0, 60), 120), 0.1);
    // Grid 0.125 s at 1/16 in 4/4 and 120 BPM: 0.19 s goes to 0.25, 0.06 s to 0.
    const VNNoteInfo at019 = note(0, int32_t(0.19 * 2 * 3840), 100, 60);
    const VNNoteInfo at006 = note(0, int32_t(0.06 * 2 * 3840), 100, 60);
    EXPECT_DOUBLE_EQ(KRMusicSegmentDrawer::noteStart(at019, 120, 16, fourFour), 0.25);
    EXPECT_DOUBLE_EQ(KRMusicSegmentDrawer::noteStart(at006, 120, 16, fourFour), 0);
    EXPECT_NEAR(KRMusicSegmentDrawer::noteStart(at019, 120, 0, fourFour), 0.19, 1e-3);
    // A time signature of duration 0 leaves the start unquantized instead of dividing by zero.
    EXPECT_NEAR(KRMusicSegmentDrawer::noteStart(at019, 120, 16, { 4, 0 }), 0.19, 1e-3);
}

TEST(MusicSegmentDrawer, BarsRunUpwardAndStopAtTheSegmentsEnd)
{
    testApplication();
    RecordingGL gl;
    // 120 BPM: a beat is 0.5 s. Notes 60 and 71 make 12 rows in a 120-pixel rectangle.
    auto segment = segmentWith({ note(0, 0, 3840, 60), note(2, 0, 3840 * 40, 71), note(20, 0, 3840, 65) }, 5);
    KRMusicSegmentDrawer drawer(segment, 120, 0, { 4, 4 });
    drawer.setZoom(0.01);
    drawer.renderFrame(QRectF(10, 100, 300, 120), nullptr);
    const std::vector<QRectF> b = bars(gl);
    // The third note starts at 10 s, past the 5 s segment: not drawn.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], QRectF(10, 210, 50, 10)); // lowest row at the bottom, 0.5 s long
    // Starts at 1 s and would run 20 s: cut at the rectangle's right edge.
    EXPECT_EQ(b[1], QRectF(110, 100, 200, 10));
    // Row lines: 11 between 12 rows of 10 pixels, none an octave line.
    EXPECT_EQ(gl.count("LineWidth"), 0);
    EXPECT_EQ(
        std::count_if(gl.draws.begin(), gl.draws.end(), [](const RecordedDraw& d) { return d.mode == GL_LINES; }), 11);
}

// The note editor's roll is drawn to be read: black keys' rows shaded behind the bars, each bar
// outlined dark, the rows named (sharps, note 60 is C4).
TEST(MusicSegmentDrawer, TheNoteEditorsRollShadesBlackKeysOutlinesNotesAndNamesRows)
{
    EXPECT_STREQ(KRMusicSegmentDrawer::pitchName(60), "C4");
    EXPECT_STREQ(KRMusicSegmentDrawer::pitchName(61), "C#4");
    EXPECT_STREQ(KRMusicSegmentDrawer::pitchName(0), "C-1");
    EXPECT_STREQ(KRMusicSegmentDrawer::pitchName(127), "G9");

    testApplication();
    RecordingGL gl;
    auto segment = segmentWith({ note(0, 0, 3840, 60), note(2, 0, 3840, 71) }, 5);
    KRMusicSegmentDrawer drawer(segment, 120, 0, { 4, 4 });
    drawer.setDrawsKeys(true);
    drawer.setZoom(0.01);
    drawer.renderFrame(QRectF(10, 100, 300, 120), nullptr);
    const std::vector<QRectF> b = bars(gl);
    // C#, D#, F#, G# and A# of the octave from 60, under the two bars.
    ASSERT_EQ(b.size(), 7u);
    const std::vector<QRectF> shading(b.begin(), b.begin() + 5);
    EXPECT_EQ(shading,
        (std::vector<QRectF> { QRectF(10, 200, 300, 10), QRectF(10, 180, 300, 10), QRectF(10, 150, 300, 10),
            QRectF(10, 130, 300, 10), QRectF(10, 110, 300, 10) }));
    EXPECT_EQ(b[5], QRectF(10, 210, 50, 10));
    // Each bar is outlined.
    EXPECT_EQ(b[6], QRectF(110, 100, 50, 10));
    EXPECT_EQ(
        std::count_if(gl.draws.begin(), gl.draws.end(), [](const RecordedDraw& d) { return d.mode == GL_LINE_LOOP; }),
        2);
}

TEST(MusicSegmentDrawer, TheWaveViewsPreviewFollowsATempoChange)
{
    WaveViewFixture f(1);
    RecordingGL gl;
    auto segment = segmentWith({ note(4, 0, 3840, 60) }, 8);
    f.tracks[0]->addSegment(segment);
    f.session->setTempo(120);
    f.controller->drawSegmentContents(segment, *f.tracks[0], QRectF(0, 0, 800, 96), nullptr);
    ASSERT_EQ(bars(gl).size(), 1u);
    EXPECT_EQ(bars(gl)[0].x(), 200); // beat 4 at 120 BPM: 2 s
    gl.clear();
    f.session->setTempo(60);
    f.controller->drawSegmentContents(segment, *f.tracks[0], QRectF(0, 0, 800, 96), nullptr);
    ASSERT_EQ(bars(gl).size(), 1u);
    EXPECT_EQ(bars(gl)[0].x(), 400); // the same drawer, now 4 s
    EXPECT_EQ(f.controller->segmentDrawerCount(), 1u);
}
