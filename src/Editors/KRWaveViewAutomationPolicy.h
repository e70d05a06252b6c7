#pragma once

// Where the automation curves of the wave view lie: the lane under a point, the curve passing
// within 22 device pixels of it, the mark within 22 pixels of it on both axes, and how far a
// mark may move in time (strictly between its neighbours). Marks are addressed by track,
// parameter and index, never by pointer: a mark array moves in memory when it changes. A point
// on the rulers, above the first lane (an overscroll) or below the last is on no lane.
// Made fresh for each question. Main thread only.

#include "VNTimeRange.h"

#include <QPointF>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class KRSoundBus;
class KRSoundTrack;
class KRWaveViewController;

struct KRAutomationMarkHandle {
    std::shared_ptr<KRSoundTrack> track;
    std::string parameter;
    std::size_t index = 0;
};

class KRWaveViewAutomationPolicy {
public:
    static constexpr double kHitZone = 22;
    // How close a dragged mark may come to a neighbour, seconds.
    static constexpr double kNeighbourGap = 0.00001;

    explicit KRWaveViewAutomationPolicy(const KRWaveViewController* controller);
    static KRWaveViewAutomationPolicy policyWithWaveController(const KRWaveViewController* controller)
    {
        return KRWaveViewAutomationPolicy(controller);
    }

    // The session's index of the lane under the point; -1 for none.
    long laneIndexAtLocation(QPointF location) const;
    std::shared_ptr<KRSoundTrack> busAtLocation(QPointF location) const;
    std::optional<std::string> parameterAtLocation(QPointF location) const;
    std::optional<KRAutomationMarkHandle> markAtLocation(QPointF location) const;
    // Where the mark's dot is drawn; (0, 0) for a handle that names no mark of the session.
    QPointF locationOfMark(const KRAutomationMarkHandle& mark) const;
    // (previous mark's time, next's - previous's), +-1e10 where there is no neighbour;
    // (0, 0) for a handle that names no mark of the session.
    VNTimeRange validTimeRangeForMark(const KRAutomationMarkHandle& mark) const;

    // The top of lane n and a lane's height, device pixels.
    double laneTop(long index) const;
    double laneHeight() const;
    // The value 0..1 at height y of lane n (1 at its top, 0 at its bottom).
    double valueAtHeight(double y, long index) const;

    // Registers the way back to the parameter's marks and switch as they are now, as one step
    // with whatever else the same event changes.
    static void registerUndoOfParameter(
        KRWaveViewController* controller, const std::shared_ptr<KRSoundBus>& bus, const std::string& parameter);

private:
    const KRWaveViewController* m_controller;
};
