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

    // One callback of a pinch on the view. Two fingers side by side zoom time, one above the
    // other lane heights (never below 0.3); the mode is fixed when the pinch begins. What is
    // under the fingers stays put. Time zooms in to one sample per device pixel and out to
    // where the session with a margin fills the view (maximumTimeScale), never showing time
    // before 0; zooming out and back in at the same place returns to the same view, however
    // far the limits held the way out back. At its end a time zoom drops the segment drawers
    // (made again at the new zoom) and the view springs back inside its limits.
    void pinch(KRTimelineEditorController& c, KRWaveViewPinchGestureRecognizer& r, QWidget* view);

    ZoomMode zoomMode() const { return m_zoomMode; }

    // Seconds the session's last segment ends at; 0 for none.
    static double sessionEnd(const KRTimelineEditorController& c);
    // The time scale at which the session and a tenth more (never less than kMinimumZoomSpan)
    // fill the view's width; infinite while the view has no width.
    static double maximumTimeScale(const KRTimelineEditorController& c);
    static constexpr double kMinimumZoomSpan = 60;

private:
    void timeZoom(KRTimelineEditorController& c, KRWaveViewPinchGestureRecognizer& r, double x);

    double m_panTimeOffset = 0;
    double m_panTrackOffset = 0;
    ZoomMode m_zoomMode = TimeZoom;

    // A run of time zooms at one place: the time held under the pointer, the time scale asked
    // for (past a limit by at most what the last zoom asked), the farthest the view may reach
    // to the right, and the view each zoom left. A zoom that finds the view as the last one
    // left it, at the same x, carries on from there; anything else starts a new run.
    struct ZoomRun {
        bool valid = false;
        double x = 0;
        double anchor = 0;
        double requested = 0;
        double reach = 0;
        double scale = 0;
        double offset = 0;
    };
    ZoomRun m_zoomRun;
    // The requested scale the current gesture began from.
    double m_zoomStart = 0;
};
