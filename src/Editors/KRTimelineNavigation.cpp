#include "KRTimelineNavigation.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimelineEditorController.h"
#include "KRWaveViewGestureRecognizers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool finished(VNGestureState state) { return state == VNGestureState::Ended || state == VNGestureState::Cancelled; }

// The room after the session's end when zoomed all the way out, a share of its length.
constexpr double kZoomMargin = 0.1;
// How far past a limit a finished zoom's request is kept: a wheel notch (1.25) asks for less,
// and a pinch spread far past the limit is not made to close as far before the view follows.
constexpr double kOvershootKept = 2;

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
        if (m_zoomMode == LaneZoom)
            r.setScale(c.trackScale());
    }
    const QPointF location = r.locationInView(view) * KRWaveViewScaleFactor(view);
    if (m_zoomMode == TimeZoom) {
        timeZoom(c, r, location.x());
    } else {
        const double laneHeight = c.geometry().laneHeight; // at lane scale 1
        const double y = location.y() - c.lanesTop();
        const double lane = (y + c.trackOffset()) / (laneHeight * c.trackScale());
        c.setTrackScale(std::max(r.scale(), KRTimelineEditorController::kMinimumTrackScale));
        c.setTrackOffset(lane * laneHeight * c.trackScale() - y);
    }
    if (finished(r.state())) {
        if (m_zoomMode == TimeZoom)
            c.invalidateCache();
        c.startRelaxationAnimationWithVelocity(QPointF(0, 0));
    }
}

void KRTimelineNavigation::timeZoom(KRTimelineEditorController& c, KRWaveViewPinchGestureRecognizer& r, double x)
{
    const auto& session = c.model().currentSession();
    const double rate = session && session->sampleRate() > 0 ? session->sampleRate() : 44100;
    // One sample per device pixel at the closest; the controller's own limits hold besides.
    const double lowest = std::clamp(
        1 / rate, KRTimelineEditorController::kMinimumTimeScale, KRTimelineEditorController::kMaximumTimeScale);
    const double highest = std::clamp(maximumTimeScale(c), lowest, KRTimelineEditorController::kMaximumTimeScale);
    const double width = c.glView() ? c.glView()->backingWidth() : 0;
    ZoomRun& run = m_zoomRun;
    if (r.state() == VNGestureState::Began) {
        const bool carriesOn
            = run.valid && std::fabs(run.x - x) < 0.5 && c.timeScale() == run.scale && c.timeOffset() == run.offset;
        if (!carriesOn) {
            run.valid = true;
            run.x = x;
            run.anchor = c.timeOffset() + x * c.timeScale();
            run.requested = c.timeScale();
            run.reach = c.timeOffset() + width * c.timeScale();
        }
        m_zoomStart = run.requested;
        r.setScale(1 / run.requested);
    }
    double requested = 1 / r.scale();
    // A zoom that begins past a limit goes no farther past it: the way back is one step.
    if ((m_zoomStart > highest && requested > m_zoomStart) || (m_zoomStart < lowest && requested < m_zoomStart))
        requested = m_zoomStart;
    if (finished(r.state()))
        requested = std::clamp(requested, lowest / kOvershootKept, highest * kOvershootKept);
    c.setTimeScale(std::clamp(requested, lowest, highest));
    const double scale = c.timeScale();
    // The time under the pointer stays there, unless that would show time before 0 or, zooming
    // out, carry the view's right edge past both the session and where the run found it: all
    // the way out the view holds the session from its start.
    double offset = run.anchor - x * scale;
    if (width > 0)
        offset = std::min(offset, std::max(run.reach, highest * width) - width * scale);
    c.setTimeOffset(std::max(offset, 0.0));
    run.requested = requested;
    run.scale = c.timeScale();
    run.offset = c.timeOffset();
}

double KRTimelineNavigation::sessionEnd(const KRTimelineEditorController& c)
{
    double end = 0;
    if (const auto& session = c.model().currentSession())
        for (const auto& track : session->tracks())
            for (const auto& segment : track->segments())
                if (const double e = segment->range().end(); std::isfinite(e))
                    end = std::max(end, e);
    return end;
}

double KRTimelineNavigation::maximumTimeScale(const KRTimelineEditorController& c)
{
    const double width = c.glView() ? c.glView()->backingWidth() : 0;
    if (!(width > 0))
        return std::numeric_limits<double>::infinity();
    return std::max(kMinimumZoomSpan, sessionEnd(c) * (1 + kZoomMargin)) / width;
}
