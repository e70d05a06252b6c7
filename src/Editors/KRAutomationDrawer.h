#pragma once

// Draws the automation curves of one track or bus into its lane: per parameter with marks, a
// polyline through its marks with a dot on each, the last value held to the lane's right edge;
// "volume", "leftPan" and "rightPan" in colours of their own, send levels in blue. A value v
// lies at y + h x (1 - v). Made, used and dropped within the drawing of one lane. Main thread
// only, inside the view's drawing bracket.

#include "KRWaveViewOpenGLCell.h"

class KRSoundBus;

class KRAutomationDrawer : public KRWaveViewOpenGLCell {
public:
    const KRSoundBus* bus() const { return m_bus; }
    // Not owned; it outlives the drawer.
    void setBus(const KRSoundBus* bus) { m_bus = bus; }

    // The dots' radius in a lane of height h.
    static double dotRadius(double h);

    void renderFrame(const QRectF& frame, KROpenGLView* view) override;

private:
    const KRSoundBus* m_bus = nullptr;
};
