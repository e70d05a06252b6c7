#pragma once

#include "KROpenGLCell.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class KRSoundSession;
class VNOpenGLFont;

// One tick of a ruler: its session time, its x in device pixels and its label.
struct KRRulerTick {
    double time = 0;
    double x = 0;
    std::array<char, 48> label {};
};

// Something drawn along an editor's time axis (rulers, segment contents, automation): it
// knows the time at its left edge and the zoom, and draws itself into a rectangle of the view
// when asked. Main thread only, inside the view's drawing bracket.
class KRWaveViewOpenGLCell : public KROpenGLCell {
public:
    KRWaveViewOpenGLCell() = default;
    ~KRWaveViewOpenGLCell() override;

    // Seconds: for a ruler the session time at x = 0 of the view, for a segment drawer the
    // time into the segment at the rectangle's left edge.
    double offset() const { return m_offset; }
    void setOffset(double offset) { m_offset = offset; }
    // Seconds per device pixel.
    double zoom() const { return m_zoom; }
    void setZoom(double zoom) { m_zoom = zoom; }
    const std::shared_ptr<VNOpenGLFont>& font() const { return m_font; }
    void setFont(std::shared_ptr<VNOpenGLFont> font) { m_font = std::move(font); }

    // The caller has set the colour array for at least 6 vertices; lines and labels use it.
    void renderFrame(const QRectF& frame, KROpenGLView* view) override;
    // Draws into the rectangle without a view and without labels.
    void renderScale(const QRectF& frame);

    // Whether renderFrame draws from nothing but the rectangle, offset, zoom, font and colour it
    // is given, what its tracks learn of its segment (KRSoundTrack::segmentChangeCount) and
    // state of its own whose every change counts in drawingChangeCount(). An editor knows such
    // a drawing unchanged without drawing it; any other cell is drawn every frame.
    virtual bool drawingWatched() const { return false; }
    // Before an editor decides whether its lanes are drawn as they were: a cell whose drawing
    // follows state it cannot be told of (a segment's notes, the session's tempo) compares it
    // with what it drew last and counts a difference in drawingChangeCount().
    virtual void noticeChanges(const KRSoundSession*) { }
    // Changes of the watched state of every cell, process-wide. Main thread.
    static std::uint64_t drawingChangeCount();

protected:
    static void drawingChanged();

protected:
    bool rendersWireFrameOnly() const { return m_wireFrameOnly; }

    // The rulers' shared loop: ticks every step seconds from one step before the offset while
    // x < right, skipping negative times, unlabelled (each ruler writes its own labels into
    // them). Draws nothing and returns no tick unless offset, zoom and step are finite, zoom and
    // step above 0; never more than the width allows.
    void generateTicks(double step, double right, std::vector<KRRulerTick>& ticks) const;
    // A vertical line over the rectangle's height at each tick and, unless wire frame only,
    // the label gap pixels to its right with its top at the rectangle's top.
    void drawTicks(const QRectF& frame, const std::vector<KRRulerTick>& ticks, double gap) const;

private:
    double m_offset = 0;
    double m_zoom = 0.1;
    std::shared_ptr<VNOpenGLFont> m_font;
    bool m_wireFrameOnly = false;
};
