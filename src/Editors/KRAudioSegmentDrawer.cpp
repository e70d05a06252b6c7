#include "KRAudioSegmentDrawer.h"

#include "KRAudioSegment.h"
#include "KRGLAtlas.h"
#include "KRGLDrawing.h"
#include "KROpenGLView.h"
#include "MainRunLoop.h"
#include "SerialQueue.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

// Seconds that visible stretches may differ by and still count as covered.
constexpr double kGapTolerance = 0.001;
// Lines this far outside the view stay cached for small scrolls back.
constexpr double kEvictionSlack = 0.5;
// Fetches at the ends of the cached stretch cover at least this many pixels' worth.
constexpr double kGrowthPixels = 64;

KRWaveformExecutor& fetchExecutor()
{
    static KRWaveformExecutor executor;
    return executor;
}

void runOnFetchQueue(std::function<void()> task)
{
    if (const KRWaveformExecutor& executor = fetchExecutor()) {
        executor(std::move(task));
        return;
    }
    // Never destroyed: tasks may still be queued when the program ends.
    static SerialQueue* queue = new SerialQueue("KRWaveFetch");
    queue->async(std::move(task));
}

// Reused by every frame, so the gap search allocates nothing once it has grown.
std::vector<VNTimeRange>& openRanges()
{
    static std::vector<VNTimeRange> ranges = [] {
        std::vector<VNTimeRange> r;
        r.reserve(128);
        return r;
    }();
    return ranges;
}

std::vector<VNTimeRange>& missingRanges()
{
    static std::vector<VNTimeRange> ranges = [] {
        std::vector<VNTimeRange> r;
        r.reserve(128);
        return r;
    }();
    return ranges;
}

// What one fetch reads, captured on the main thread when it is queued.
struct FetchSource {
    AudioBufferList buffers;
    // Keeps the mappings the buffers point into for as long as the fetch runs.
    std::vector<std::shared_ptr<VNMemoryMappedFile>> files;
    StreamDescription format;
    double phase = 0;
    double zoom = 0;
};

void reduceChannel(const FetchSource& source, std::size_t channel, KRAudioCacheLine& line)
{
    const double r = source.format.sampleRate;
    const VNTimeRange range = line.range();
    // Even first frame; the source is read from its phase on, as playback reads it.
    const int64_t s = int64_t((range.location + source.phase) * r) & ~int64_t(1);
    const int64_t c = int64_t(r * range.duration);
    const int64_t n = int64_t(source.zoom * r);
    if (channel >= source.buffers.numberBuffers)
        return;
    const AudioBuffer& buffer = source.buffers.buffers[channel];
    const int64_t frames = source.format.bytesPerFrame ? buffer.dataByteSize / source.format.bytesPerFrame : 0;
    line.reserve(std::size_t(std::max<int64_t>(0, n > 0 ? c / n + 2 : c + 1)));
    switch (source.format.bitsPerChannel) {
    case 32:
        if (source.format.isFloat())
            KRReducePeaksFloat(buffer.data, frames, s, c, n, line);
        else
            KRReducePeaksInt24(buffer.data, frames, s, c, n, line);
        break;
    case 16:
        KRReducePeaksInt16(buffer.data, frames, s, c, n, line);
        break;
    case 8:
        KRReducePeaksInt8(buffer.data, frames, s, c, n, line);
        break;
    default:
        break;
    }
}

} // namespace

KRWaveformExecutor KRAudioSegmentDrawer::setFetchExecutor(KRWaveformExecutor executor)
{
    return std::exchange(fetchExecutor(), std::move(executor));
}

std::shared_ptr<KRAudioSegmentDrawer> KRAudioSegmentDrawer::create(
    std::shared_ptr<KRAudioSegment> segment, const StreamDescription& format)
{
    return std::shared_ptr<KRAudioSegmentDrawer>(new KRAudioSegmentDrawer(std::move(segment), format));
}

KRAudioSegmentDrawer::KRAudioSegmentDrawer(std::shared_ptr<KRAudioSegment> segment, const StreamDescription& format)
    : m_segment(std::move(segment))
    , m_format(format)
{
    m_cacheLines.resize(m_segment ? m_segment->audioBufferList().numberBuffers : 0);
}

// Queued fetches hold the drawer, so nothing is running by now: teardown never waits.
KRAudioSegmentDrawer::~KRAudioSegmentDrawer() { m_cancelled.store(true); }

void KRAudioSegmentDrawer::invalidateCache()
{
    for (auto& lines : m_cacheLines)
        lines.clear();
    drawingChanged();
}

void KRAudioSegmentDrawer::renderFrame(const QRectF& frame, KROpenGLView* view)
{
    const double z = zoom();
    if (m_cacheLines.empty() || !(z > 0) || !std::isfinite(z))
        return;
    const VNTimeRange visible { offset(), frame.width() * z };

    // Eviction, by the first channel's ranges (every channel has the same ones).
    for (std::size_t i = 0; i < m_cacheLines[0].size();) {
        const VNTimeRange r = m_cacheLines[0][i]->range();
        if (r.end() <= visible.location - kEvictionSlack || r.location > visible.end() + kEvictionSlack) {
            for (auto& lines : m_cacheLines)
                lines.erase(lines.begin() + std::ptrdiff_t(i));
            drawingChanged();
        } else {
            ++i;
        }
    }

    // Draw what covers the visible range; what nothing covers is missing. In a frame's batch
    // the lines are drawn from their tiles in the atlas.
    const std::size_t m = std::min<std::size_t>(m_segment->audioBufferList().numberBuffers, m_cacheLines.size());
    const std::shared_ptr<KRGLAtlas> atlas = KRGLBatching() ? KRGLAtlas::current() : nullptr;
    const auto& ranges = m_cacheLines.back();
    std::vector<VNTimeRange>& open = openRanges();
    std::vector<VNTimeRange>& missing = missingRanges();
    open.clear();
    missing.clear();
    open.push_back(visible);
    // Indexed, since the list grows while it is walked.
    for (std::size_t k = 0; k < open.size(); ++k) {
        const VNTimeRange g = open[k];
        bool covered = false;
        for (std::size_t j = 0; j < ranges.size(); ++j) {
            const VNTimeRange l = ranges[j]->range();
            if (!(l.location < g.end() && l.end() > g.location))
                continue;
            covered = true;
            for (std::size_t ch = 0; ch < m; ++ch) {
                const QRectF rect(frame.x() + (l.location - offset()) / z,
                    frame.y() + double(ch) * frame.height() / double(m), l.duration / z, frame.height() / double(m));
                if (atlas)
                    renderCacheLineTiles(*m_cacheLines[ch][j], rect, frame, *atlas);
                else
                    renderCacheLine(*m_cacheLines[ch][j], rect, 0, frame);
            }
            if (l.location - g.location > kGapTolerance)
                open.push_back({ g.location, l.location - g.location });
            if (g.end() - l.end() > kGapTolerance)
                open.push_back({ l.end(), g.end() - l.end() });
            break;
        }
        if (!covered)
            missing.push_back(g);
    }
    if (missing.empty())
        return;

    std::sort(missing.begin(), missing.end(),
        [](const VNTimeRange& a, const VNTimeRange& b) { return a.location < b.location; });
    std::size_t merged = 0;
    for (std::size_t k = 1; k < missing.size(); ++k) {
        if (missing[k].location == missing[merged].end())
            missing[merged].duration += missing[k].duration;
        else
            missing[++merged] = missing[k];
    }
    missing.resize(merged + 1);

    // Grow the fetches at the ends of the cached stretch, so scrolling asks in chunks.
    const double g = kGrowthPixels * z;
    const double segmentDuration = m_segment->range().duration;
    const double lastEnd = ranges.empty() ? 0 : ranges.back()->range().end();
    VNTimeRange& last = missing.back();
    if (last.location == lastEnd)
        last.duration = std::min(std::max(last.duration, g), segmentDuration - last.location);
    if (!ranges.empty()) {
        VNTimeRange& first = missing.front();
        if (first.location < ranges.front()->range().location) {
            const double end = first.end();
            first.location = std::max(std::min(first.location, end - g), 0.0);
            first.duration = end - first.location;
        }
    }
    // fetchRange inserts lines, which the ranges above no longer need.
    const std::vector<VNTimeRange> fetches(missing.begin(), missing.end());
    for (const VNTimeRange& r : fetches) {
        if (r.duration > 0)
            fetchRange(r, z, view);
    }
}

void KRAudioSegmentDrawer::fetchRange(VNTimeRange range, double zoom, KROpenGLView* view)
{
    if (m_cancelled.load())
        return;
    std::vector<std::shared_ptr<KRAudioCacheLine>> lines;
    lines.reserve(m_cacheLines.size());
    for (auto& channel : m_cacheLines) {
        auto line = std::make_shared<KRAudioCacheLine>(range);
        const auto at = std::find_if(
            channel.begin(), channel.end(), [&](const auto& l) { return l->range().location > range.location; });
        channel.insert(at, line);
        lines.push_back(std::move(line));
    }
    ++m_runningCount;
    drawingChanged();

    FetchSource source;
    source.buffers = m_segment->audioBufferList();
    source.files = m_segment->channelMapFiles();
    source.format = m_format;
    source.phase = m_segment->phase();
    source.zoom = zoom;
    runOnFetchQueue([self = shared_from_this(), lines = std::move(lines), source = std::move(source),
                        target = QPointer<KROpenGLView>(view)]() mutable {
        std::size_t processed = 0;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (self->m_cancelled.load())
                break;
            reduceChannel(source, k, *lines[k]);
            lines[k]->setReady(true);
            ++processed;
        }
        source.files.clear();
        // The drawer, the lines (their tiles are the atlas's) and the view are let go on the
        // main thread only.
        MainRunLoop::main().dispatchAsync(
            [self = std::move(self), lines = std::move(lines), processed, target = std::move(target)] {
                if (processed > 0 && !self->m_cancelled.load() && target)
                    target->setNeedsDisplay();
                --self->m_runningCount;
                drawingChanged();
            });
    });
}

void KRAudioSegmentDrawer::renderCacheLine(
    const KRAudioCacheLine& line, const QRectF& rect, std::size_t first, const QRectF& clip)
{
    if (!line.ready() || line.sampleCount() == 0 || first >= line.sampleCount())
        return;
    KRGLFlushLines();
    const double step = double(std::ceil(float(rect.width()))) / double(line.sampleCount());
    const KRAudioCacheLineSample* values = line.samples();
    for (std::size_t i = first; i < line.sampleCount(); ++i) {
        const double x = rect.x() + double(i - first) * step;
        if (!clip.isNull() && (x < clip.left() || x > clip.right()))
            continue;
        const double lo = KRAudioCacheLine::minimum(values[i]);
        const double hi = KRAudioCacheLine::maximum(values[i]);
        KRGLAddLine(x, rect.y() + rect.height() * (lo / 255 + 0.5), x, rect.y() + rect.height() * (hi / 255 + 0.5));
    }
    KRGLFlushLines();
}

namespace {

// Rows of the tile of one slot: each column lights the texel rows whose centres its span covers
// (at least one when it has any length), as the fixed pipeline lights pixels of a line.
void renderSlot(const KRAudioCacheLineSample* values, std::size_t count, int rows, std::uint8_t* pixels)
{
    constexpr int columns = KRGLAtlas::kSlotColumns;
    std::fill_n(pixels, std::size_t(rows) * columns, std::uint8_t(0));
    for (std::size_t c = 0; c < count; ++c) {
        const double p0 = rows * (KRAudioCacheLine::minimum(values[c]) / 255.0 + 0.5);
        const double p1 = rows * (KRAudioCacheLine::maximum(values[c]) / 255.0 + 0.5);
        if (!(p1 > p0))
            continue;
        int first = int(std::ceil(p0 - 0.5));
        int last = int(std::ceil(p1 - 0.5)) - 1;
        if (last < first)
            first = last = int((p0 + p1) / 2);
        first = std::clamp(first, 0, rows - 1);
        last = std::clamp(last, 0, rows - 1);
        for (int r = first; r <= last; ++r)
            pixels[std::size_t(r) * columns + c] = 255;
    }
}

} // namespace

void KRAudioSegmentDrawer::renderCacheLineTiles(
    const KRAudioCacheLine& line, const QRectF& rect, const QRectF& visible, KRGLAtlas& atlas)
{
    const std::size_t count = line.sampleCount();
    if (!line.ready() || count == 0)
        return;
    const int rows = KRGLAtlas::tileRowsFor(rect.height());
    KRGLAtlas::Tile& tile = line.tile();
    if (!tile.valid() || tile.rows() != rows || tile.atlas().get() != &atlas) {
        if (!atlas.makeTile(int(count), rows, tile)) {
            // No room in the atlas this frame: the columns are drawn one by one.
            renderCacheLine(line, rect, 0, visible);
            return;
        }
        static std::vector<std::uint8_t> pixels;
        pixels.resize(std::size_t(KRGLAtlas::kBandRows) * KRGLAtlas::kSlotColumns);
        for (std::size_t k = 0; k < tile.slotCount(); ++k) {
            const std::size_t first = k * KRGLAtlas::kSlotColumns;
            renderSlot(line.samples() + first, std::min<std::size_t>(KRGLAtlas::kSlotColumns, count - first), rows,
                pixels.data());
            tile.upload(k, pixels.data());
        }
    }
    tile.touch();
    // Value i covers [x + i step, x + (i + 1) step), half a pixel left, so that a pixel shows the
    // value whose column the fixed pipeline would have lit there.
    const double step = double(std::ceil(float(rect.width()))) / double(count);
    const double x = rect.x() - 0.5;
    constexpr float page = float(KRGLAtlas::kPageSize);
    for (std::size_t k = 0; k < tile.slotCount(); ++k) {
        const std::size_t c0 = k * KRGLAtlas::kSlotColumns;
        const std::size_t c1 = std::min<std::size_t>(c0 + KRGLAtlas::kSlotColumns, count);
        const double left = x + double(c0) * step;
        const double right = x + double(c1) * step;
        // A slot reaching past the visible edges is cut there, its texture with it.
        const double from = std::max(left, visible.left() - 0.5);
        const double to = std::min(right, visible.right() + 0.5);
        if (!(to > from))
            continue;
        const KRGLAtlas::Cell cell = tile.slot(k);
        const double s0 = double(cell.x) + (from - left) / step;
        const double s1 = double(cell.x) + (to - left) / step;
        const float xy[4] = { float(from), float(rect.top()), float(to), float(rect.bottom()) };
        const float st[4] = { float(s0) / page, float(cell.y) / page, float(s1) / page, float(cell.y + rows) / page };
        KRGLBatchAlphaQuad(cell.texture, KRGLQuadColors::Uniform, xy, st);
    }
}
