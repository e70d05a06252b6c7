#pragma once

// Draws the waveform of one audio segment from a cache of reduced data, one list of cache
// lines per channel. Drawing never reads audio: it draws the lines that are ready, finds the
// visible stretches no line covers and hands their reduction to the waveform executor (by
// default one serial worker, "KRWaveFetch", shared by all drawers). When a
// fetch is done, the main queue asks the view to redraw. Lines far outside the view are
// dropped, so the memory held stays near the visible width.
//
// Inside a frame's batch a ready line is drawn from its tile: the columns rendered once into
// the context's atlas (KRGLAtlas) at the row's height class, a textured quad per 16 columns,
// in place of a line per column. Tiles go with their lines (eviction, invalidation at a time
// zoom) or under the atlas's memory budget, least recently drawn first.
//
// Ownership: made and held through shared_ptr. A queued fetch holds the drawer, the mapped
// files it reads and the view (weakly) until its completion has run on the main queue, so a
// drawer is only ever destroyed on the main thread with nothing queued, and a live segment
// closed while a fetch waits does not unmap what the fetch reads. Main thread, except the
// fetches on the executor.

#include "AudioTypes.h"
#include "KRAudioCacheLine.h"
#include "KRWaveViewOpenGLCell.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class KRAudioSegment;

// Runs a task on some other thread (or, in tests, at once).
using KRWaveformExecutor = std::function<void(std::function<void()>)>;

class KRAudioSegmentDrawer : public KRWaveViewOpenGLCell, public std::enable_shared_from_this<KRAudioSegmentDrawer> {
public:
    // initWithSegment:format: — one empty line list per channel the segment has now.
    static std::shared_ptr<KRAudioSegmentDrawer> create(
        std::shared_ptr<KRAudioSegment> segment, const StreamDescription& format);
    ~KRAudioSegmentDrawer() override;

    const std::shared_ptr<KRAudioSegment>& segment() const { return m_segment; }
    const StreamDescription& format() const { return m_format; }

    // Draws the ready lines into frame (the visible part of the segment's rectangle, whose
    // left edge is offset() seconds into the segment) and fetches what is missing; channel k
    // of m takes the k-th of m rows.
    void renderFrame(const QRectF& frame, KROpenGLView* view) override;
    // Adds one not-ready line with range to every channel and queues its reduction at zoom.
    void fetchRange(VNTimeRange range, double zoom, KROpenGLView* view);
    // Draws one ready line's columns from value index `first` on, in one batched call, in the
    // colour the caller set; with a clip, only the columns within its left and right edges (a
    // line fetched before a trim may reach past the segment's end).
    static void renderCacheLine(
        const KRAudioCacheLine& line, const QRectF& rect, std::size_t first, const QRectF& clip = QRectF());
    // Inside a frame's batch: the same picture from the line's tile in the atlas, made once per
    // line and height class and kept while the line lives, cut at the left and right edges of
    // `visible`. Falls back to renderCacheLine when the atlas has no room.
    static void renderCacheLineTiles(
        const KRAudioCacheLine& line, const QRectF& rect, const QRectF& visible, KRGLAtlas& atlas);
    // Forgets every line; fetches under way complete into lines no longer listed.
    void invalidateCache();
    // Stops queued fetches at their next line; their completions no longer redraw.
    void cancel() { m_cancelled.store(true); }

    // While no fetch is under way (a fetch makes its lines ready on the executor's thread).
    // Lines added, dropped or made ready count as changes.
    bool drawingWatched() const override { return m_runningCount == 0; }

    // Inspection, main thread.
    unsigned runningCount() const { return m_runningCount; }
    const std::vector<std::vector<std::shared_ptr<KRAudioCacheLine>>>& cacheLines() const { return m_cacheLines; }

    // Where every drawer's fetches run; returns the executor it replaces. An empty executor
    // restores the shared serial worker. Main thread, while no fetch is queued.
    static KRWaveformExecutor setFetchExecutor(KRWaveformExecutor executor);

private:
    KRAudioSegmentDrawer(std::shared_ptr<KRAudioSegment> segment, const StreamDescription& format);

    std::shared_ptr<KRAudioSegment> m_segment;
    StreamDescription m_format;
    std::vector<std::vector<std::shared_ptr<KRAudioCacheLine>>> m_cacheLines;
    unsigned m_runningCount = 0;
    std::atomic<bool> m_cancelled { false };
};
