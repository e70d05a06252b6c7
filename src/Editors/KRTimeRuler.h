#pragma once

#include "KRWaveViewOpenGLCell.h"

#include <QString>

// Minutes and seconds: a tick at least 110 pixels apart, at 1, 2, ... 10 times a power of ten
// seconds, labelled with milliseconds when the step is below a second.
class KRTimeRuler : public KRWaveViewOpenGLCell {
public:
    void renderFrame(const QRectF& frame, KROpenGLView* view) override;

    // Step in seconds for a zoom in seconds per pixel (not finite when the zoom is unusable).
    static double step(double zoom);
    // The ticks renderFrame draws into frame.
    void ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const;

    // "[H:]MM:SS[.mmm]".
    static QString stringFromTime(double seconds, bool showMilliseconds);
    static void formatTime(double seconds, bool showMilliseconds, char* out, std::size_t size);

private:
    std::vector<KRRulerTick> m_ticks;
};
