/*
 * Base for drawers along the time axis. renderFrame draws nothing here, renderScale draws the same
 * frame without labels, and the two tick helpers give the rulers a shared loop. A single
 * process-wide counter records changes of watched drawing state.
 */
#include "KRWaveViewOpenGLCell.h"

#include "KRGLDrawing.h"
#include "VNOpenGLFont.h"

#include <algorithm>
#include <cmath>

KRWaveViewOpenGLCell::~KRWaveViewOpenGLCell() = default;

namespace {
std::uint64_t g_drawingChanges = 0;
} // namespace

std::uint64_t KRWaveViewOpenGLCell::drawingChangeCount() { return g_drawingChanges; }

void KRWaveViewOpenGLCell::drawingChanged() { ++g_drawingChanges; }

void KRWaveViewOpenGLCell::renderFrame(const QRectF&, KROpenGLView*) { }

void KRWaveViewOpenGLCell::renderScale(const QRectF& frame)
{
    // The flag holds only for this call, so drawTicks skips labels here.
    m_wireFrameOnly = true;
    renderFrame(frame, nullptr);
    m_wireFrameOnly = false;
}

void KRWaveViewOpenGLCell::generateTicks(double step, double right, std::vector<KRRulerTick>& ticks) const
{
    ticks.clear();
    const double z = m_zoom;
    const double o = m_offset;
    if (!(std::isfinite(z) && z > 0 && std::isfinite(step) && step > 0 && std::isfinite(o) && std::isfinite(right)))
        return;
    // Steps cover about 100 pixels; the cap keeps a step too fine for the offset's precision
    // (all ticks at one x) from running away.
    const double span = std::clamp(right, 0.0, 1e6);
    const long cap = long(span / 50) + 4;
    // Example: step 1 s, offset 2.3 s, zoom 0.01, right 1000 give t0 = 2 (x -30) and cap 24; ticks
    // run to t 12 at x 970, and t 13 at x 1070 stops the loop.
    const double t0 = step * std::ceil(o / step) - step;
    if (!std::isfinite(t0))
        return;
    for (long i = 0; i < cap; ++i) {
        const double t = t0 + double(i) * step;
        const double x = (t - o) / z;
        if (!(x < right))
            break;
        // The small tolerance keeps a tick at zero that arithmetic left just below it.
        if (t <= -0.000001)
            continue;
        KRRulerTick tick;
        tick.time = t;
        tick.x = x;
        ticks.push_back(tick);
    }
}

void KRWaveViewOpenGLCell::drawTicks(const QRectF& frame, const std::vector<KRRulerTick>& ticks, double gap) const
{
    for (const KRRulerTick& tick : ticks) {
        KRGLDrawLine(tick.x, frame.y(), tick.x, frame.y() + frame.height());
        if (!m_wireFrameOnly && m_font)
            m_font->drawUtf8(tick.label.data(), QRectF(tick.x + gap, frame.y(), 0, 0));
    }
}
