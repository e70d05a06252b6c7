#include "KRAudioCacheLine.h"
#include "KRAudioSegmentDrawer.h"
#include "KRMutableAudioSegment.h"
#include "MainRunLoop.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

namespace {

struct Peak {
    int min, max;
    bool operator==(const Peak&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Peak& p) { return out << "(" << p.min << ", " << p.max << ")"; }

std::vector<Peak> peaks(const KRAudioCacheLine& line)
{
    std::vector<Peak> out;
    for (std::size_t i = 0; i < line.sampleCount(); ++i)
        out.push_back({ KRAudioCacheLine::minimum(line.samples()[i]), KRAudioCacheLine::maximum(line.samples()[i]) });
    return out;
}

template <class T, class Reducer>
std::vector<Peak> reduce(Reducer reducer, std::vector<T> samples, int64_t s, int64_t c, int64_t n)
{
    KRAudioCacheLine line({ 0, 1 });
    reducer(samples.data(), int64_t(samples.size()), s, c, n, line);
    return peaks(line);
}

} // namespace

TEST(PeakReducers, FullScaleMapsTo127AndBeyondClampsInsteadOfWrapping)
{
    using V = std::vector<Peak>;
    // One window over the whole input: (min, max).
    EXPECT_EQ(reduce<int16_t>(KRReducePeaksInt16, { 32767, -32768 }, 0, 2, 10), (V { { -127, 127 } }));
    EXPECT_EQ(reduce<int16_t>(KRReducePeaksInt16, { 16384, 0 }, 0, 2, 10), (V { { 0, 63 } }));
    EXPECT_EQ(reduce<int32_t>(KRReducePeaksInt24, { 16777216, -16777216 }, 0, 2, 10), (V { { -127, 127 } }));
    // 8.24 holds up to +-128: beyond full scale stays at the edge (and 127 x v does not overflow).
    EXPECT_EQ(reduce<int32_t>(KRReducePeaksInt24, { INT32_MAX, INT32_MIN }, 0, 2, 10), (V { { -127, 127 } }));
    EXPECT_EQ(reduce<int32_t>(KRReducePeaksInt24, { 3 * 16777216, 0 }, 0, 2, 10), (V { { 0, 127 } }));
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { -1.0f, 0.5f }, 0, 2, 10), (V { { -127, 63 } }));
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { 1.5f, -3.0f }, 0, 2, 10), (V { { -127, 127 } }));
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { NAN, 0.25f }, 0, 2, 10).size(), 1u);
    EXPECT_EQ(reduce<int8_t>(KRReducePeaksInt8, { -128, 127 }, 0, 2, 10), (V { { -127, 127 } }));
}

TEST(PeakReducers, WindowsShareTheirEdgeFrameAndSilenceLiesOutsideTheChannel)
{
    using V = std::vector<Peak>;
    // A staircase: n = 4 over 11 frames gives frames 0-4, 4-9 and the unfinished 9-10.
    std::vector<int8_t> stairs;
    for (int8_t v = 0; v < 11; ++v)
        stairs.push_back(v);
    EXPECT_EQ(reduce(KRReducePeaksInt8, stairs, 0, 11, 4), (V { { 0, 4 }, { 4, 9 }, { 9, 10 } }));
    // Past the end and before the start reads as silence, never as the audio again.
    EXPECT_EQ(reduce<int8_t>(KRReducePeaksInt8, { 10, 20, 30, 40 }, 2, 6, 100), (V { { 0, 40 } }));
    EXPECT_EQ(reduce<int8_t>(KRReducePeaksInt8, { 10, 20, 30, 40 }, -3, 4, 100), (V { { 0, 10 } }));
    // Nothing to read, or nothing asked.
    EXPECT_TRUE(reduce<int8_t>(KRReducePeaksInt8, {}, 0, 10, 2).empty());
    EXPECT_TRUE(reduce<int8_t>(KRReducePeaksInt8, { 1, 2 }, 0, 0, 2).empty());
}

namespace {

StreamDescription int16Format(double rate)
{
    StreamDescription f;
    f.sampleRate = rate;
    f.formatID = kAudioFormatLinearPCM;
    f.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    f.bytesPerPacket = f.bytesPerFrame = 2;
    f.framesPerPacket = 1;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

// Fetches wait here until the test runs them.
struct QueuedExecutor {
    std::deque<std::function<void()>> tasks;
    KRWaveformExecutor previous;
    QueuedExecutor()
    {
        previous = KRAudioSegmentDrawer::setFetchExecutor([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
    }
    ~QueuedExecutor()
    {
        runAll();
        MainRunLoop::main().drain();
        KRAudioSegmentDrawer::setFetchExecutor(std::move(previous));
    }
    void runAll()
    {
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
        }
    }
};

class WaveformCache : public testing::Test {
protected:
    void SetUp() override
    {
        MainRunLoop::main().resetForTesting();
        testApplication();
    }
    void TearDown() override { MainRunLoop::main().resetForTesting(); }

    // A segment of `seconds` at 1000 Hz whose channel k holds the value `level[k]` throughout.
    std::shared_ptr<KRAudioSegment> segment(double seconds, std::vector<int16_t> levels)
    {
        auto s = std::make_shared<KRAudioSegment>();
        for (int16_t level : levels) {
            auto& data = m_channels.emplace_back(std::size_t(seconds * 1000), level);
            AudioBuffer buffer;
            buffer.numberChannels = 1;
            buffer.dataByteSize = uint32_t(data.size() * 2);
            buffer.data = data.data();
            EXPECT_TRUE(s->addChannel(buffer));
        }
        s->setRange({ 3, seconds });
        return s;
    }

    std::deque<std::vector<int16_t>> m_channels;
};

int linesDrawn(const RecordingGL& gl)
{
    int lines = 0;
    for (const RecordedDraw& d : gl.draws)
        if (d.mode == GL_LINES)
            lines += d.count / 2;
    return lines;
}

} // namespace

TEST_F(WaveformCache, FirstFrameFetchesOnceAndTheNextShowsTheWaveform)
{
    QueuedExecutor executor;
    RecordingGL gl;
    auto drawer = KRAudioSegmentDrawer::create(segment(10, { 16384 }), int16Format(1000));
    drawer->setZoom(0.01);
    drawer->setOffset(0);
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    EXPECT_EQ(executor.tasks.size(), 1u);
    EXPECT_EQ(linesDrawn(gl), 0);
    ASSERT_EQ(drawer->cacheLines()[0].size(), 1u);
    EXPECT_EQ(drawer->cacheLines()[0][0]->range(), (VNTimeRange { 0, 1 }));

    // Until the fetch has run, frames draw nothing and ask for nothing more.
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    EXPECT_EQ(executor.tasks.size(), 1u);

    executor.runAll();
    EXPECT_EQ(drawer->runningCount(), 1u);
    MainRunLoop::main().drain();
    EXPECT_EQ(drawer->runningCount(), 0u);

    gl.clear();
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    EXPECT_TRUE(executor.tasks.empty());
    // 1000 frames, the first window 11 frames and each later one 11 new frames: 91 columns
    // spread over the 100 pixels, in one draw call.
    ASSERT_EQ(linesDrawn(gl), 91);
    ASSERT_EQ(gl.count("DrawArrays"), 1);
    // Every frame is at half scale (63): each column is a point 63/255 of the row below its middle.
    const RecordedDraw& d = gl.draws.back();
    EXPECT_NEAR(d.vertices[1], 50 * (63.0 / 255 + 0.5), 1e-3);
    EXPECT_NEAR(d.vertices[0], 0, 1e-6);
    EXPECT_NEAR(d.vertices[4 * 90], 90 * 100.0 / 91, 1e-3);
}

TEST_F(WaveformCache, ScrollingPastTheCachedEndFetchesAtLeast64Pixels)
{
    QueuedExecutor executor;
    RecordingGL gl;
    auto drawer = KRAudioSegmentDrawer::create(segment(10, { 100 }), int16Format(1000));
    drawer->setZoom(0.01);
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    executor.runAll();
    MainRunLoop::main().drain();

    drawer->setOffset(0.1); // 10 pixels to the right
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    ASSERT_EQ(drawer->cacheLines()[0].size(), 2u);
    EXPECT_EQ(drawer->cacheLines()[0][1]->range().location, 1.0);
    EXPECT_NEAR(drawer->cacheLines()[0][1]->range().duration, 0.64, 1e-12);

    // Scrolling back left grows the fetch leftwards, never before the segment's start.
    executor.runAll();
    MainRunLoop::main().drain();
    drawer->setOffset(5);
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    // Everything cached lies more than half a second left of the view: evicted.
    ASSERT_EQ(drawer->cacheLines()[0].size(), 1u);
    executor.runAll();
    MainRunLoop::main().drain();
    drawer->setOffset(4.9);
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    ASSERT_EQ(drawer->cacheLines()[0].size(), 2u);
    EXPECT_NEAR(drawer->cacheLines()[0][0]->range().location, 5 - 0.64, 1e-9);
    EXPECT_NEAR(drawer->cacheLines()[0][0]->range().end(), 5, 1e-9);
}

TEST_F(WaveformCache, ChannelsShareTheRectangleTopToBottom)
{
    QueuedExecutor executor;
    RecordingGL gl;
    auto drawer = KRAudioSegmentDrawer::create(segment(2, { 32767, -32768 }), int16Format(1000));
    drawer->setZoom(0.01);
    drawer->renderFrame(QRectF(10, 100, 100, 80), nullptr);
    EXPECT_EQ(executor.tasks.size(), 1u); // one fetch fills both channels
    executor.runAll();
    MainRunLoop::main().drain();
    gl.clear();
    drawer->renderFrame(QRectF(10, 100, 100, 80), nullptr);
    ASSERT_EQ(gl.draws.size(), 2u);
    // Channel 0 (full scale positive) in the upper half, near its bottom; channel 1 (full
    // scale negative) in the lower half, near its top.
    for (std::size_t k = 0; k < 2; ++k) {
        const std::vector<float>& v = gl.draws[k].vertices;
        for (std::size_t i = 1; i < v.size(); i += 2) {
            EXPECT_GE(v[i], 100 + 40 * k);
            EXPECT_LE(v[i], 140 + 40 * k);
        }
    }
    EXPECT_NEAR(gl.draws[0].vertices[3], 100 + 40 * (127.0 / 255 + 0.5), 1e-3);
    EXPECT_NEAR(gl.draws[1].vertices[3], 140 + 40 * (-127.0 / 255 + 0.5), 1e-3);
}

TEST_F(WaveformCache, InvalidationDuringAFetchDropsItsLines)
{
    QueuedExecutor executor;
    RecordingGL gl;
    auto drawer = KRAudioSegmentDrawer::create(segment(2, { 1000 }), int16Format(1000));
    drawer->setZoom(0.01);
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    drawer->invalidateCache();
    executor.runAll();
    MainRunLoop::main().drain();
    EXPECT_EQ(drawer->runningCount(), 0u);
    // The next frame fetches again; nothing of the old fetch is drawn.
    drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
    EXPECT_EQ(linesDrawn(gl), 0);
    EXPECT_EQ(executor.tasks.size(), 1u);
}

TEST_F(WaveformCache, ALiveSegmentClosedWhileAFetchWaitsIsStillReadable)
{
    QueuedExecutor executor;
    RecordingGL gl;
    StreamDescription format = int16Format(1000);
    Error error;
    auto live = KRMutableAudioSegment::create(5, format, &error);
    ASSERT_TRUE(live) << error.description;
    std::vector<int16_t> samples(1000, 20000);
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = { 1, uint32_t(samples.size() * 2), samples.data() };
    ASSERT_TRUE(live->appendSamples(list));

    std::weak_ptr<KRAudioSegmentDrawer> weak;
    std::shared_ptr<KRAudioCacheLine> line;
    {
        auto drawer = KRAudioSegmentDrawer::create(live, format);
        weak = drawer;
        drawer->setZoom(0.01);
        drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
        ASSERT_EQ(executor.tasks.size(), 1u);
        line = drawer->cacheLines()[0][0];
    }
    // The take is saved and its temporary files go, while the fetch still waits.
    live->close(true);
    live.reset();
    EXPECT_FALSE(weak.expired()); // the queued fetch holds the drawer
    executor.runAll();
    MainRunLoop::main().drain();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(line->ready());
    const std::vector<Peak> values = peaks(*line);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), (Peak { 77, 77 })); // 20000 x 127 / 32767
}
