#pragma once

#include "KRWaveViewOpenGLCell.h"

// Sample frames: a tick at least 100 pixels apart, at 1, 2, ... 10 times a power of ten frames.
class KRFrameRuler : public KRWaveViewOpenGLCell {
public:
    double sampleRate() const { return m_sampleRate; }
    void setSampleRate(double rate) { m_sampleRate = rate; }

    void renderFrame(const QRectF& frame, KROpenGLView* view) override;

    // Step in seconds (not finite for an unusable zoom or rate).
    static double step(double zoom, double sampleRate);
    void ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const;

private:
    double m_sampleRate = 44100;
    std::vector<KRRulerTick> m_ticks;
};
