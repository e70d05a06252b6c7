/*
 * Chooses the beat ruler's tick spacing from zoom, tempo and beats per bar, and labels each tick
 * with its bar, plus its beat when beats are shown. When a grid height is set, faint grid lines
 * are drawn before the ticks.
 */
#include "KRBeatRuler.h"

#include "KRGLDrawing.h"

#include <cmath>
#include <cstdio>
#include <limits>

KRBeatRuler::Step KRBeatRuler::step(double zoom, double tempo, int beatsPerBar)
{
    // A tempo or time signature read from a session file may be anything; no ruler then.
    if (!(std::isfinite(tempo) && tempo > 0 && beatsPerBar >= 1 && std::isfinite(zoom) && zoom > 0))
        return { std::numeric_limits<double>::quiet_NaN(), false };
    const double beat = 60 / tempo;
    // Pixels per beat: a beat lasts 60 / tempo seconds and a pixel zoom seconds.
    const double e = beat / zoom;
    const double bars = e * beatsPerBar;
    // At 120 bpm a beat is 0.5 s, which is 50 pixels at zoom 0.01, too close; 4-beat bars give 200
    // pixels, so ticks fall on bars.
    if (e > 100)
        return { beat, true };
    // With one beat per bar, a bar tick is also a beat tick, so the beat stays in the label.
    if (bars > 100)
        return { beatsPerBar * beat, beatsPerBar == 1 };
    // Otherwise the fewest whole bars spanning 100 pixels: bars 30 pixels wide give k = 4, so
    // ticks are 120 pixels apart.
    const double k = std::ceil(100 / bars);
    return { k * beatsPerBar * beat, false };
}

void KRBeatRuler::ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const
{
    const int beatsPerBar = m_timeSignature.beats;
    const Step s = step(zoom(), m_tempo, beatsPerBar);
    generateTicks(s.seconds, frame.x() + frame.width(), out);
    for (KRRulerTick& tick : out) {
        const double beats = std::round(tick.time * m_tempo / 60);
        // A tick rounded to a beat count too large for a long long keeps no label.
        if (!(std::fabs(beats) < 9e18))
            continue;
        const long long n = static_cast<long long>(beats);
        const long long bar = n / beatsPerBar + 1;
        if (s.showBeat)
            std::snprintf(tick.label.data(), tick.label.size(), "%lld:%lld", bar, n % beatsPerBar + 1);
        else
            std::snprintf(tick.label.data(), tick.label.size(), "%lld", bar);
    }
}

void KRBeatRuler::renderFrame(const QRectF& frame, KROpenGLView*)
{
    ticks(frame, m_ticks);
    // The grid uses its own faint colour; the tick colour is set only after it.
    if (m_gridHeight > 0) {
        KRGLSetColor(KRGLColor::grey(0.75f, 0.1f), 2);
        for (const KRRulerTick& tick : m_ticks)
            KRGLDrawLine(tick.x, frame.y(), tick.x, frame.y() + m_gridHeight);
        KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
    }
    drawTicks(frame, m_ticks, 2);
}
