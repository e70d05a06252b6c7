#pragma once

// Scrolling by a drag and zooming by a pinch, as both timeline editors (the wave view and the
// note editor) do them. Both keep the same view state: x of time t is
// (t - timeOffset) / timeScale in device pixels, lanes scroll by trackOffset and grow by
// trackScale, and the controllers clamp what they are set to. Each editor keeps one per
// instrument and adds what it does when the gesture ends (a fling, a settle). pinch() reads the
// session's sample rate: its caller includes KRModel.h and KRSoundSession.h. Main thread only.

#include "KRWaveViewGestureRecognizers.h"

#include <QPointF>

#include <algorithm>
#include <cmath>

class QWidget;

class KRTimelineNavigation {
public:
    enum ZoomMode { TimeZoom = 0, LaneZoom = 1 };

    // One step of a drag, translation in device pixels: the view moves with the pointer on both
    // axes from where it was when the drag began.
    template <class Controller>
    void pan(Controller& c, VNGestureState state, QPointF translation)
    {
        if (state == VNGestureState::Began) {
            m_panTimeOffset = c.timeOffset();
            m_panTrackOffset = c.trackOffset();
        }
        c.setTimeOffset(m_panTimeOffset - translation.x() * c.timeScale());
        c.setTrackOffset(m_panTrackOffset - translation.y());
    }

    // One step of a pinch on the view. Two fingers side by side zoom time (never below one
    // sample per device pixel), one above the other lane heights (never below 0.3); the mode is
    // fixed when the pinch begins. What is under the fingers stays put. lanesTop is where the
    // first lane's top lies unscrolled and laneHeight a lane's height at scale 1, device pixels.
    template <class Controller>
    void pinch(Controller& c, KRWaveViewPinchGestureRecognizer& r, QWidget* view, double lanesTop, double laneHeight)
    {
        if (r.state() == VNGestureState::Began) {
            const QPointF a = r.locationOfTouch(0, view);
            const QPointF b = r.numberOfTouches() >= 2 ? r.locationOfTouch(1, view) : a;
            m_zoomMode = std::fabs(a.x() - b.x()) <= std::fabs(a.y() - b.y()) ? LaneZoom : TimeZoom;
            r.setScale(m_zoomMode == TimeZoom ? 1 / c.timeScale() : c.trackScale());
        }
        const QPointF location = r.locationInView(view) * KRWaveViewScaleFactor(view);
        if (m_zoomMode == TimeZoom) {
            const auto& session = c.model().currentSession();
            const double rate = session && session->sampleRate() > 0 ? session->sampleRate() : 44100;
            const double old = c.timeScale();
            c.setTimeScale(std::max(1 / r.scale(), 1 / rate));
            // With the scale the controller kept.
            c.setTimeOffset(c.timeOffset() + location.x() * (old - c.timeScale()));
        } else {
            const double y = location.y() - lanesTop;
            const double lane = (y + c.trackOffset()) / (laneHeight * c.trackScale());
            c.setTrackScale(std::max(r.scale(), 0.3));
            c.setTrackOffset(lane * laneHeight * c.trackScale() - y);
        }
    }

    ZoomMode zoomMode() const { return m_zoomMode; }

private:
    double m_panTimeOffset = 0;
    double m_panTrackOffset = 0;
    ZoomMode m_zoomMode = TimeZoom;
};
