#include "KRTimelineNavigation.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRTimelineEditorController.h"
#include "KRWaveViewGestureRecognizers.h"

#include <algorithm>
#include <cmath>

namespace {

bool finished(VNGestureState state) { return state == VNGestureState::Ended || state == VNGestureState::Cancelled; }

} // namespace

void KRTimelineNavigation::pan(KRTimelineEditorController& c, KRWaveViewPanGestureRecognizer& r, QWidget* view)
{
    c.stopAnimation();
    if (r.state() == VNGestureState::Began) {
        m_panTimeOffset = c.timeOffset();
        m_panTrackOffset = c.trackOffset();
    }
    const QPointF translation = r.translationInView(view);
    c.setTimeOffset(m_panTimeOffset - translation.x() * c.timeScale());
    c.setTrackOffset(m_panTrackOffset - translation.y());
    if (finished(r.state()))
        c.startRelaxationAnimationWithVelocity(r.state() == VNGestureState::Ended ? r.velocityInView(view) : QPointF());
}

void KRTimelineNavigation::pinch(KRTimelineEditorController& c, KRWaveViewPinchGestureRecognizer& r, QWidget* view)
{
    c.stopAnimation();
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
        const double laneHeight = c.geometry().laneHeight; // at lane scale 1
        const double y = location.y() - c.lanesTop();
        const double lane = (y + c.trackOffset()) / (laneHeight * c.trackScale());
        c.setTrackScale(std::max(r.scale(), 0.3));
        c.setTrackOffset(lane * laneHeight * c.trackScale() - y);
    }
    if (finished(r.state())) {
        if (m_zoomMode == TimeZoom)
            c.invalidateCache();
        c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    }
}
