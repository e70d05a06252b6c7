/*
 * Draws the minutes-and-seconds ruler. step turns the zoom into a tick interval, ticks lays out
 * the ticks and formats their labels, and renderFrame draws them.
 */
#include "KRTimeRuler.h"

#include <cmath>
#include <cstdio>

double KRTimeRuler::step(double zoom)
{
    const double span = 110 * zoom;
    // p is the largest power of ten not above span, and the span is rounded up to a multiple of
    // it. At zoom 0.01, span 1.1 gives p 1 and a 2 s step.
    const double p = std::pow(10.0, std::floor(std::log10(span)));
    return p * std::ceil(span / p);
}

void KRTimeRuler::ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const
{
    const double s = step(zoom());
    generateTicks(s, frame.x() + frame.width(), out);
    for (KRRulerTick& tick : out)
        formatTime(tick.time, s < 1, tick.label.data(), tick.label.size());
}

void KRTimeRuler::renderFrame(const QRectF& frame, KROpenGLView*)
{
    ticks(frame, m_ticks);
    drawTicks(frame, m_ticks, 1);
}

void KRTimeRuler::formatTime(double t, bool showMilliseconds, char* out, std::size_t size)
{
    // Keeps the hour count within an int; no real session comes near.
    constexpr double limit = 3600.0 * 2147483647.0;
    // A non-finite time is shown as zero.
    if (!std::isfinite(t))
        t = 0;
    t = std::fmax(-limit, std::fmin(limit, t));
    const int hours = int(t / 3600);
    const int minutes = int((t - 3600.0 * hours) / 60);
    const int seconds = int(t - 3600.0 * hours - 60.0 * minutes);
    int n = 0;
    // The hour field appears only from one hour on; e.g. 3725.5 s gives 1:02:05.500.
    if (hours > 0)
        n = std::snprintf(out, size, "%d:", hours);
    n += std::snprintf(out + n, size - std::size_t(n), "%02d:%02d", minutes, seconds);
    if (showMilliseconds) {
        double whole;
        const int ms = int(std::modf(t, &whole) * 1000);
        std::snprintf(out + n, size - std::size_t(n), ".%03d", ms);
    }
}

QString KRTimeRuler::stringFromTime(double seconds, bool showMilliseconds)
{
    char text[48];
    formatTime(seconds, showMilliseconds, text, sizeof text);
    return QString::fromLatin1(text);
}
