#pragma once

// The mixer of the main output. It owns a bus of its own named "output" (title
// "MASTER OUTPUT"), which is not one of the session's buses. A unit's request for
// re-initialisation reaching it becomes the notification
// "KRAudioUnitRequestsForReinitialization" (object the sender), posted later on the
// main queue, one per request, with the sender kept alive until then.

#include "KRBusMixerAudioUnit.h"
#include "KRGraphPlan.h"

#include <memory>

inline constexpr const char* KRAudioUnitRequestsForReinitializationNotification
    = "KRAudioUnitRequestsForReinitialization";

class KRMasterMixerAudioUnit : public KRBusMixerAudioUnit {
public:
    KRMasterMixerAudioUnit();
    ~KRMasterMixerAudioUnit() override;

    // The graph's track gains let go of the snapshots they keep while playing.
    void stop() override;
    // Not the render thread: the request is posted through the main queue.
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override;

    // The route table of the graph this mixer heads (set by the factory).
    const std::shared_ptr<KRGraphPlan>& plan() const { return m_plan; }
    void setPlan(std::shared_ptr<KRGraphPlan> plan) { m_plan = std::move(plan); }

private:
    std::unique_ptr<KRSoundBus> m_outputBus;
    std::shared_ptr<KRGraphPlan> m_plan;
};
