#include "KRAudioCacheLine.h"
#include "KRAudioSegmentDrawer.h"
#include "KRGLDrawing.h"
#include "KRMutableAudioSegment.h"
#include "MainRunLoop.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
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
    // What is not a number is drawn as the silence it plays as.
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { NAN, 0.25f }, 0, 2, 10), (V { { 0, 31 } }));
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { INFINITY, -0.5f, -INFINITY }, 0, 3, 10), (V { { -63, 0 } }));
    // So is what lies beyond the bound of what a recording holds; the bound itself is sound.
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { 1e30f, 0.25f, -2e6f }, 0, 3, 10), (V { { 0, 31 } }));
    EXPECT_EQ(reduce<float>(KRReducePeaksFloat, { 1e6f, -0.5f }, 0, 2, 10), (V { { -63, 127 } }));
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
        previous = KRAudioSegmentDrawer::setFetchExecutor(
            [this](std::function<void()> t) { tasks.push_back(std::move(t)); });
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

    // A drawer of the segment at 100 points a second whose first 100-point frame has been
    // fetched and reduced: the next frame draws it.
    static std::shared_ptr<KRAudioSegmentDrawer> fetchedDrawer(
        std::shared_ptr<KRAudioSegment> segment, const StreamDescription& format, QueuedExecutor& executor)
    {
        auto drawer = KRAudioSegmentDrawer::create(std::move(segment), format);
        drawer->setZoom(0.01);
        drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
        executor.runAll();
        MainRunLoop::main().drain();
        return drawer;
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

// A segment file's samples start at byte 46: in a 24-bit or float session they are not aligned
// to their size, and drawing reads them without a misaligned load (the sanitizer build stops
// at one) and finds the same values.
TEST_F(WaveformCache, SamplesOfASegmentFileAreReadAtEveryFormat)
{
    struct Case {
        const char* name;
        uint32_t bits, flags;
        std::function<void(unsigned char*)> half; // writes one sample of half scale
        int level; // what it draws at, of 127
    };
    const Case cases[] = {
        { "8.24", 32, kAudioFormatFlagIsSignedInteger,
            [](unsigned char* at) {
                const int32_t v = 1 << 23;
                std::memcpy(at, &v, 4);
            },
            63 },
        { "float", 32, kAudioFormatFlagIsFloat,
            [](unsigned char* at) {
                const float v = 0.5f;
                std::memcpy(at, &v, 4);
            },
            63 },
        { "16-bit", 16, kAudioFormatFlagIsSignedInteger,
            [](unsigned char* at) {
                const int16_t v = 16384;
                std::memcpy(at, &v, 2);
            },
            63 },
        { "8-bit", 8, kAudioFormatFlagIsSignedInteger, [](unsigned char* at) { *at = 64; }, 64 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t size = k.bits / 8, frames = 1000, header = 46;
        std::vector<unsigned char> file(header + frames * size);
        for (std::size_t i = 0; i < frames; ++i)
            k.half(file.data() + header + i * size);
        StreamDescription format = int16Format(1000);
        format.bitsPerChannel = k.bits;
        format.bytesPerPacket = format.bytesPerFrame = uint32_t(size);
        format.formatFlags = k.flags | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        auto segment = std::make_shared<KRAudioSegment>();
        AudioBuffer buffer;
        buffer.numberChannels = 1;
        buffer.dataByteSize = uint32_t(frames * size);
        buffer.data = file.data() + header;
        ASSERT_TRUE(segment->addChannel(buffer));
        segment->setRange({ 0, 1 });

        QueuedExecutor executor;
        RecordingGL gl;
        auto drawer = fetchedDrawer(segment, format, executor);
        gl.clear();
        drawer->renderFrame(QRectF(0, 0, 100, 50), nullptr);
        ASSERT_EQ(linesDrawn(gl), 91);
        EXPECT_NEAR(gl.draws.back().vertices[1], 50 * (k.level / 255.0 + 0.5), 1e-3);
    }
}

// A segment trimmed after its lines were made draws nothing past its new end, column by
// column and from the atlas's tiles alike.
TEST_F(WaveformCache, TheWaveformStaysInsideTheSegmentsFrame)
{
    for (bool batched : { false, true }) {
        SCOPED_TRACE(batched ? "tiles" : "columns");
        QueuedExecutor executor;
        RecordingGL gl;
        auto drawer = fetchedDrawer(segment(10, { 16384 }), int16Format(1000), executor);
        gl.clear();
        // Trimmed to 0.37 s: the frame is 37 pixels, the line made for 1 s stays cached.
        const QRectF frame(10, 0, 37, 50);
        if (batched)
            KRGLBeginBatch();
        drawer->renderFrame(frame, nullptr);
        if (batched)
            KRGLEndBatch();
        double right = -1e9, left = 1e9;
        int drawn = 0;
        for (const RecordedDraw& d : gl.draws)
            for (int v = 0; v < d.count; ++v) {
                right = std::max(right, double(d.vertices[std::size_t(v * d.vertexSize)]));
                left = std::min(left, double(d.vertices[std::size_t(v * d.vertexSize)]));
                ++drawn;
            }
        ASSERT_GT(drawn, 0);
        EXPECT_LE(right, frame.right() + 0.5);
        EXPECT_GE(left, frame.left() - 0.5);
        EXPECT_GE(right, frame.right() - 1.5) << "drawn up to the end";
    }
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
