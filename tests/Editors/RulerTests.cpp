/*
 * Tests the rulers' tick placement, step choice and labels across zoom levels, their limits on
 * unusable input, time formatting, and the GL draws that rendering issues. Tick tests go through a
 * helper that sets zoom and offset and then asks for ticks over one fixed strip. Zoom is seconds
 * per pixel and offset is in seconds, so a tick's x is (time − offset) / zoom. Rendering tests
 * install the recording GL fake, then compare its logged draws with the ticks the same ruler
 * reports for the same rectangle.
 */
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRNoteBeatRuler.h"
#include "KRNoteTimeRuler.h"
#include "KRTimeRuler.h"
#include "RecordingGL.h"
#include "VNOpenGLFont.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The strip every tick test shares: 2500 pixels wide, so at zoom 0.01 it spans 25 s.
const QRectF kRuler(0, 0, 2500, 16);

// Keeps the labels of at most the first n ticks, read as C strings; fewer come back when the ruler
// produced fewer ticks.
std::vector<std::string> labels(const std::vector<KRRulerTick>& ticks, std::size_t n)
{
    std::vector<std::string> out;
    for (const KRRulerTick& t : ticks) {
        if (out.size() == n)
            break;
        out.emplace_back(t.label.data());
    }
    return out;
}

// Both zoom and offset are set on every call, so one ruler reused across cases never keeps an
// earlier case's offset.
template <class Ruler> std::vector<KRRulerTick> ticksOf(Ruler& ruler, double zoom, double offset = 0)
{
    ruler.setZoom(zoom);
    ruler.setOffset(offset);
    std::vector<KRRulerTick> ticks;
    ruler.ticks(kRuler, ticks);
    return ticks;
}

} // namespace

TEST(Rulers, StepsAndLabelsFollowTheZoom)
{
    struct Case {
        const char* name;
        std::vector<KRRulerTick> ticks;
        double stepSeconds;
        std::vector<std::string> firstLabels;
    };
    KRTimeRuler time;
    KRFrameRuler frames;
    KRBeatRuler beats;
    beats.setTempo(120);
    KRBeatRuler slow;
    slow.setTempo(30);
    KRBeatRuler waltz;
    waltz.setTempo(120);
    waltz.setTimeSignature({ 3, 4 });
    KRBeatRuler oneBeatBars;
    oneBeatBars.setTempo(60);
    oneBeatBars.setTimeSignature({ 1, 4 });
    // All tick lists are computed while the table is built. For example, time at z=0.01 needs at
    // least 1 s for 100 pixels, and the ruler picks a 2 s step, which is 200 pixels apart.
    const Case cases[] = {
        { "time z=0.01", ticksOf(time, 0.01), 2, { "00:00", "00:02", "00:04" } },
        { "time z=0.001", ticksOf(time, 0.001), 0.2, { "00:00.000", "00:00.200", "00:00.400" } },
        { "time z=1", ticksOf(time, 1), 200, { "00:00", "03:20", "06:40" } },
        { "time z=40 (hours)", ticksOf(time, 40), 5000, { "00:00", "1:23:20", "2:46:40" } },
        { "frames 44100 z=0.01", ticksOf(frames, 0.01), 50000.0 / 44100, { "0f", "50000f", "100000f" } },
        { "frames 44100 z=0.0001", ticksOf(frames, 0.0001), 500.0 / 44100, { "0f", "500f", "1000f" } },
        // 120 BPM: a beat is 0.5 s, 500 pixels at z = 0.001, 50 at 0.01 (a bar 200), 5 at 0.1 (a bar 20).
        { "beats 120 z=0.001", ticksOf(beats, 0.001), 0.5, { "1:1", "1:2", "1:3", "1:4", "2:1" } },
        { "beats 120 z=0.01 (bars)", ticksOf(beats, 0.01), 2, { "1", "2", "3" } },
        { "beats 120 z=0.1 (5 bars)", ticksOf(beats, 0.1), 10, { "1", "6", "11" } },
        { "beats 30 z=0.01", ticksOf(slow, 0.01), 2, { "1:1", "1:2", "1:3", "1:4", "2:1" } },
        { "beats 30 z=0.05 (bars)", ticksOf(slow, 0.05), 8, { "1", "2", "3" } },
        { "beats 30 z=0.1 (2 bars)", ticksOf(slow, 0.1), 16, { "1", "3", "5" } },
        { "beats 3/4 z=0.001", ticksOf(waltz, 0.001), 0.5, { "1:1", "1:2", "1:3", "2:1" } },
        { "beats 1/4 z=0.005 (bar of one beat)", ticksOf(oneBeatBars, 0.005), 1, { "1:1", "2:1", "3:1" } },
        { "beats 1/4 z=0.1", ticksOf(oneBeatBars, 0.1), 10, { "1", "11", "21" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.ticks.size(), c.firstLabels.size());
        EXPECT_EQ(labels(c.ticks, c.firstLabels.size()), c.firstLabels);
        // Each table starts at offset 0, so the first tick is time 0 and the first gap is exactly
        // one step.
        EXPECT_NEAR(c.ticks[1].time - c.ticks[0].time, c.stepSeconds, 1e-9);
        EXPECT_EQ(c.ticks[0].time, 0);
        // Ticks stay at least 100 pixels apart and cover the ruler.
        EXPECT_GE(c.ticks[1].x - c.ticks[0].x, 100 - 1e-6);
        // Together with the next check: the last tick lies inside the strip, and one more step
        // would reach its right edge, so no tick is missing at the end.
        EXPECT_LT(c.ticks.back().x, kRuler.right());
        EXPECT_GE(c.ticks.back().x + (c.ticks[1].x - c.ticks[0].x), kRuler.right());
    }
}

TEST(Rulers, TicksStartOneStepBeforeTheOffsetAndSkipNegativeTimes)
{
    KRTimeRuler time;
    const double z = 0.009; // 110 pixels = 0.99 s: one-second steps
    // At offset 1.5 s, time 1 falls at −0.5 / 0.009 ≈ −55.6 pixels and time 2 at about +55.6
    // pixels.
    const std::vector<KRRulerTick> ticks = ticksOf(time, z, 1.5);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].time, 1); // left of the view, its label may still show
    EXPECT_LT(ticks[0].x, 0);
    EXPECT_EQ(ticks[1].time, 2);
    EXPECT_DOUBLE_EQ(ticks[1].x, 0.5 / z);

    // At offset −3.2 s, time 0 falls at 3.2 / 0.009 ≈ 355.6 pixels; the ticks for the negative
    // times before it are left out.
    const std::vector<KRRulerTick> before = ticksOf(time, z, -3.2);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0].time, 0);
    EXPECT_DOUBLE_EQ(before[0].x, 3.2 / z);
}

TEST(Rulers, UnusableTempoSignatureOrZoomDrawNoTicksAndReturnAtOnce)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A ruler that loops on these instead of returning never ends: ctest's timeout
    // reports it, whatever the machine's speed.
    for (double tempo : { -120.0, 0.0, nan, inf, -inf }) {
        KRBeatRuler beats;
        beats.setTempo(tempo);
        EXPECT_TRUE(ticksOf(beats, 0.01).empty()) << tempo;
    }
    // These beats-per-bar values include the most negative int.
    for (int perBar : { 0, -4, std::numeric_limits<int>::min() }) {
        KRBeatRuler beats;
        beats.setTimeSignature({ perBar, 4 });
        EXPECT_TRUE(ticksOf(beats, 0.01).empty()) << perBar;
    }
    KRFrameRuler frames;
    for (double rate : { 0.0, -44100.0, nan }) {
        frames.setSampleRate(rate);
        EXPECT_TRUE(ticksOf(frames, 0.01).empty()) << rate;
    }
    frames.setSampleRate(44100);
    // Zooms from zero, negative, NaN and infinite to the smallest subnormal and near the largest
    // double, each paired with every offset. The lists need not be empty, but they are capped at
    // one tick per 50 pixels plus four: 2500 / 50 + 4 = 54.
    for (double zoom : { 0.0, -0.01, nan, inf, 1e-300, 1e300, 1e308, 5e-324 }) {
        SCOPED_TRACE(zoom);
        for (double offset : { 0.0, 1.5, -1e9, 1e15, 1e300, nan }) {
            KRTimeRuler time;
            KRBeatRuler beats;
            // The largest int as beats per bar makes each bar span an enormous number of beats.
            beats.setTimeSignature({ std::numeric_limits<int>::max(), 4 });
            for (const auto& ticks :
                { ticksOf(time, zoom, offset), ticksOf(frames, zoom, offset), ticksOf(beats, zoom, offset) })
                EXPECT_LE(ticks.size(), std::size_t(kRuler.width() / 50 + 4));
        }
    }
}

TEST(Rulers, StringFromTime)
{
    struct Case {
        double seconds;
        bool milliseconds;
        const char* text;
    };
    const Case cases[] = {
        { 75.25, false, "01:15" },
        { 75.25, true, "01:15.250" },
        { 3725, false, "1:02:05" },
        { 0.9996, true, "00:00.999" },
        { 0, true, "00:00.000" },
        { std::numeric_limits<double>::quiet_NaN(), false, "00:00" },
    };
    // NaN formats as 00:00. 0.9996 s gives 00:00.999, so the milliseconds shown are not rounded up
    // to the next second.
    for (const Case& c : cases)
        EXPECT_EQ(KRTimeRuler::stringFromTime(c.seconds, c.milliseconds).toStdString(), c.text) << c.seconds;
    // Absurd times still give a bounded text.
    EXPECT_LT(KRTimeRuler::stringFromTime(1e300, true).size(), 32);
    EXPECT_LT(KRTimeRuler::stringFromTime(-1e300, true).size(), 32);
}

TEST(Rulers, DrawALineOverTheFullHeightPerTickAndLabelsUnlessWireFrame)
{
    testApplication();
    RecordingGL gl;
    KRBeatRuler beats;
    beats.setTempo(120);
    // In 450 pixels, ticks fall at 0, 125, 250 and 375: the four asserted below.
    beats.setZoom(0.004); // a beat every 125 pixels
    const QRectF rect(0, 16, 450, 15);
    beats.renderScale(rect);
    std::vector<KRRulerTick> ticks;
    beats.ticks(rect, ticks);
    ASSERT_EQ(ticks.size(), 4u);
    ASSERT_EQ(gl.draws.size(), ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(gl.draws[i].mode, GLenum(GL_LINES));
        // Each tick line spans the rectangle's full height, from its top at 16 to 16 + 15 = 31.
        EXPECT_EQ(gl.draws[i].vertices, (std::vector<float> { float(ticks[i].x), 16, float(ticks[i].x), 31 }));
    }

    gl.clear();
    beats.setFont(VNOpenGLFont::fontWithName("Helvetica", 12));
    KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
    beats.renderFrame(rect, nullptr);
    // Per tick: its line, then its label in one draw of a textured quad per character, left
    // edge at x + 2.
    std::size_t at = 0;
    for (const KRRulerTick& tick : ticks) {
        ASSERT_LT(at + 1, gl.draws.size());
        EXPECT_EQ(gl.draws[at].mode, GLenum(GL_LINES));
        const RecordedDraw& label = gl.draws[at + 1];
        EXPECT_EQ(label.mode, GLenum(GL_TRIANGLES));
        // Each character is two triangles, six vertices, and the count follows the label's byte
        // length.
        EXPECT_EQ(label.count, int(6 * std::strlen(tick.label.data())));
        // The label's first vertex is the rounded x + 2 at the rectangle's top.
        EXPECT_EQ(label.vertices[0], float(std::round(tick.x + 2)));
        EXPECT_EQ(label.vertices[1], 16);
        at += 2;
    }
    EXPECT_EQ(at, gl.draws.size());
}

TEST(Rulers, TheNoteEditorsRulersAreTheWaveViewsWithAGridDownOverTheRoll)
{
    testApplication();
    const QRectF rect(0, 78, 450, 15);
    // Each call gets its own recording fake, so the two rulers' draws never mix. Only line draws
    // are kept.
    const auto lines = [&](KRBeatRuler& ruler) {
        RecordingGL gl;
        ruler.setTempo(120);
        ruler.setZoom(0.004); // a beat every 125 pixels
        ruler.renderScale(rect);
        std::vector<RecordedDraw> out;
        for (const RecordedDraw& d : gl.draws)
            if (d.mode == GL_LINES)
                out.push_back(d);
        return out;
    };
    KRBeatRuler wave;
    KRNoteBeatRuler notes;
    // Until the editor passes in the session's tempo, the note ruler uses this default.
    EXPECT_EQ(notes.tempo(), 90) << "before the editor gives it the session's";
    const auto plain = lines(wave);
    const auto grid = lines(notes);
    ASSERT_EQ(plain.size(), 4u);
    // The beat ticks are the same as the wave ruler's: 0.5 s is 125 pixels, so four ticks fit in
    // 450 pixels.
    ASSERT_EQ(grid.size(), 8u) << "each tick once as a grid line, once over the ruler";
    for (std::size_t i = 0; i < 4; ++i) {
        // Grid lines run from the ruler's top at 78 down to 878, 800 pixels below it. Their first
        // vertex's colour alpha is checked next.
        EXPECT_EQ(grid[i].vertices, (std::vector<float> { plain[i].vertices[0], 78, plain[i].vertices[0], 878 }));
        ASSERT_GE(grid[i].colors.size(), 4u);
        EXPECT_FLOAT_EQ(grid[i].colors[3], 0.1f) << "a faint line";
        // The second four are the ruler's own tick lines, identical to the plain beat ruler's.
        EXPECT_EQ(grid[4 + i].vertices, plain[i].vertices);
    }

    KRNoteTimeRuler time;
    time.setZoom(0.001);
    std::vector<KRRulerTick> ticks;
    time.ticks(kRuler, ticks);
    ASSERT_FALSE(ticks.empty());
    // At zoom 0.001 the second tick is 0.2 s, the same step and millisecond label as the time
    // ruler case in the zoom table.
    EXPECT_STREQ(ticks[1].label.data(), "00:00.200") << "the wave view's steps and labels";
}
