#pragma once

// Scrolling by a drag and zooming by a pinch, as both timeline editors (the wave view and the
// note editor) do them, on the editor's shared view state (KRTimelineEditorController.h). Each
// pan or zoom instrument keeps one for the gesture it follows. Main thread only.

#include <QPointF>

class KRTimelineEditorController;
class KRWaveViewPanGestureRecognizer;
class KRWaveViewPinchGestureRecognizer;
class QWidget;

class KRTimelineNavigation {
public:
    enum ZoomMode { TimeZoom = 0, LaneZoom = 1 };

    // One callback of a drag on the view: the view moves with the pointer on both axes from
    // where it was when the drag began; a drag that ends (or is taken away) flings the view
    // with its last velocity, so it never rests past its limits.
    void pan(KRTimelineEditorController& c, KRWaveViewPanGestureRecognizer& r, QWidget* view);

    // One callback of a pinch on the view. Two fingers side by side zoom time (never below one
    // sample per device pixel), one above the other lane heights (never below 0.3); the mode is
    // fixed when the pinch begins. What is under the fingers stays put. At its end a time zoom
    // drops the segment drawers (made again at the new zoom) and the view springs back inside
    // its limits.
    void pinch(KRTimelineEditorController& c, KRWaveViewPinchGestureRecognizer& r, QWidget* view);

    ZoomMode zoomMode() const { return m_zoomMode; }

private:
    double m_panTimeOffset = 0;
    double m_panTrackOffset = 0;
    ZoomMode m_zoomMode = TimeZoom;
};
