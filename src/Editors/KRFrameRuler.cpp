/*
 * Labels ruler ticks in sample frames, picking a step that is a whole multiple of a power of ten
 * frames and spans at least 100 pixels.
 */
#include "KRFrameRuler.h"

#include <cmath>
#include <cstdio>
#include <limits>

double KRFrameRuler::step(double zoom, double rate)
{
    if (!(std::isfinite(rate) && rate > 0))
        return std::numeric_limits<double>::quiet_NaN();
    // At 44100 Hz and zoom 0.001, 100 pixels is 4410 frames, so p is 1000 frames and the step
    // comes to 5 × 1000 = 5000 frames.
    const double p = std::pow(10.0, std::floor(std::log10(100 * zoom * rate)));
    return (p / rate) * std::ceil(100 * zoom / (p / rate));
}

void KRFrameRuler::ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const
{
    const double rate = m_sampleRate;
    generateTicks(step(zoom(), rate), frame.x() + frame.width(), out);
    for (KRRulerTick& tick : out) {
        const double frames = std::round(tick.time * rate);
        if (std::fabs(frames) < 9e18)
            std::snprintf(tick.label.data(), tick.label.size(), "%lldf", static_cast<long long>(frames));
    }
}

void KRFrameRuler::renderFrame(const QRectF& frame, KROpenGLView*)
{
    ticks(frame, m_ticks);
    drawTicks(frame, m_ticks, 2);
}
