/*
 * Maps wave-view pixels to automation lanes, curves and marks and back, using the controller's
 * ruler height, lane height, track offset, time offset and time scale. Lanes stack below the
 * ruler, scrolled by the track offset. Within a lane, value 1 is at the top and 0 at the bottom,
 * and the time at x is the time offset plus x times the time scale. Hit tests go through
 * laneIndexAtLocation and allow kHitZone pixels. registerUndoOfParameter snapshots a parameter's
 * marks and enabled flag, and restoring that snapshot registers the state it replaces, so the edit
 * can be redone.
 */
#include "KRWaveViewAutomationPolicy.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewController.h"

#include <algorithm>
#include <cmath>

KRWaveViewAutomationPolicy::KRWaveViewAutomationPolicy(const KRWaveViewController* controller)
    : m_controller(controller)
{
}

double KRWaveViewAutomationPolicy::laneHeight() const { return m_controller->laneHeight(); }

double KRWaveViewAutomationPolicy::laneTop(long index) const
{
    // Example: ruler 20, lane height 100 and track offset 50 put lane 2's top at 20 + 200 - 50 =
    // 170.
    return m_controller->geometry().rulerHeight + laneHeight() * double(index) - m_controller->trackOffset();
}

double KRWaveViewAutomationPolicy::valueAtHeight(double y, long index) const
{
    // Continuing the example, y = 195 in lane 2 gives 1 - 25/100 = 0.75; points above or below the
    // lane clamp to 1 or 0.
    return std::clamp(1 - (y - laneTop(index)) / laneHeight(), 0.0, 1.0);
}

long KRWaveViewAutomationPolicy::laneIndexAtLocation(QPointF location) const
{
    const auto& session = m_controller->model().currentSession();
    const double h = laneHeight();
    // No session, a zero or NaN lane height, or a point over the ruler hits no lane.
    if (!session || !(h > 0) || location.y() < m_controller->geometry().rulerHeight)
        return -1;
    // Example: y = 195 gives floor((195 - 20 + 50) / 100) = 2.
    const double n
        = std::floor((location.y() - m_controller->geometry().rulerHeight + m_controller->trackOffset()) / h);
    // The negated test also rejects NaN; a point below the last track gives -1.
    if (!(n >= 0) || n >= double(session->tracks().size()))
        return -1;
    return long(n);
}

std::shared_ptr<KRSoundTrack> KRWaveViewAutomationPolicy::busAtLocation(QPointF location) const
{
    const long n = laneIndexAtLocation(location);
    return n < 0 ? nullptr : m_controller->model().currentSession()->tracks()[std::size_t(n)];
}

std::optional<std::string> KRWaveViewAutomationPolicy::parameterAtLocation(QPointF location) const
{
    const long n = laneIndexAtLocation(location);
    if (n < 0)
        return std::nullopt;
    const auto& track = m_controller->model().currentSession()->tracks()[std::size_t(n)];
    const double t = m_controller->timeOffset() + location.x() * m_controller->timeScale();
    // The first parameter, in the track's order, whose curve at the pointer's time passes within
    // kHitZone pixels vertically wins.
    for (const std::string& name : track->automationParameters()) {
        // Parameters without marks are skipped, so they are never hit.
        if (track->countOfAutomationMarks(name) == 0)
            continue;
        const double y = laneTop(n) + laneHeight() * (1 - track->valueOfAutomationParameter(name, t));
        if (std::fabs(y - location.y()) < kHitZone)
            return name;
    }
    return std::nullopt;
}

std::optional<KRAutomationMarkHandle> KRWaveViewAutomationPolicy::markAtLocation(QPointF location) const
{
    const long n = laneIndexAtLocation(location);
    if (n < 0)
        return std::nullopt;
    const auto& track = m_controller->model().currentSession()->tracks()[std::size_t(n)];
    for (const std::string& name : track->automationParameters()) {
        const std::size_t count = track->countOfAutomationMarks(name);
        const KRAutomationMark* marks = track->automationMarks(name);
        for (std::size_t i = 0; i < count; ++i) {
            const double x = (marks[i].time - m_controller->timeOffset()) / m_controller->timeScale();
            const double y = laneTop(n) + laneHeight() * (1 - marks[i].value);
            // Both axes must be within kHitZone pixels; the first match in parameter and mark
            // order wins when marks overlap.
            if (std::fabs(x - location.x()) < kHitZone && std::fabs(y - location.y()) < kHitZone)
                return KRAutomationMarkHandle { track, name, i };
        }
    }
    return std::nullopt;
}

QPointF KRWaveViewAutomationPolicy::locationOfMark(const KRAutomationMarkHandle& mark) const
{
    // A null track, a track no longer in the session, or an index past the end gives the point (0,
    // 0).
    const long n = mark.track ? m_controller->trackIndex(mark.track.get()) : -1;
    const KRAutomationMark* marks = mark.track ? mark.track->automationMarks(mark.parameter) : nullptr;
    if (n < 0 || !marks || mark.index >= mark.track->countOfAutomationMarks(mark.parameter))
        return {};
    const KRAutomationMark& m = marks[mark.index];
    return { (m.time - m_controller->timeOffset()) / m_controller->timeScale(),
        laneTop(n) + laneHeight() * (1 - m.value) };
}

VNTimeRange KRWaveViewAutomationPolicy::validTimeRangeForMark(const KRAutomationMarkHandle& mark) const
{
    if (!mark.track)
        return { 0, 0 };
    const std::size_t count = mark.track->countOfAutomationMarks(mark.parameter);
    const KRAutomationMark* marks = mark.track->automationMarks(mark.parameter);
    if (!marks || mark.index >= count)
        return { 0, 0 };
    const double previous = mark.index == 0 ? -1e10 : double(marks[mark.index - 1].time);
    const double next = mark.index + 1 >= count ? 1e10 : double(marks[mark.index + 1].time);
    // Example: neighbours at 2 s and 5 s give location 2 and duration 3; an invalid handle gives a
    // zero-length range, which updateDrag treats as nothing to do.
    return { previous, next - previous };
}

namespace {

void restoreParameter(KRWaveViewController* c, const std::shared_ptr<KRSoundBus>& bus, const std::string& parameter,
    std::vector<KRAutomationMark> marks, bool enabled)
{
    // Registering first captures the state being replaced, so this restore is itself undoable,
    // which redoes the original change.
    KRWaveViewAutomationPolicy::registerUndoOfParameter(c, bus, parameter);
    bus->setAutomationMarks(parameter, std::move(marks));
    c->model().setAutomationParameter(parameter, enabled, bus);
    c->redrawView();
}

} // namespace

void KRWaveViewAutomationPolicy::registerUndoOfParameter(
    KRWaveViewController* c, const std::shared_ptr<KRSoundBus>& bus, const std::string& parameter)
{
    const auto& undo = c->model().undo().undoManager();
    // Without an undo manager or a bus nothing is recorded, and the caller's change that follows
    // cannot be undone.
    if (!undo || !bus)
        return;
    // The lambda captures a copy of the marks and the enabled flag as they are now, before the
    // caller changes them; c is the undo target.
    undo->registerUndo(c,
        [c, bus, parameter, marks = bus->automationMarksCopy(parameter),
            enabled = bus->isAutomationParameterEnabled(parameter)] {
            restoreParameter(c, bus, parameter, marks, enabled);
        });
    undo->setActionName("Change Automation");
}
