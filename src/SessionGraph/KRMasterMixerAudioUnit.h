#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The mixer of the main output. It owns a bus of its own named "output" (title
// "MASTER OUTPUT"), which is not one of the session's buses. A unit's request for
// re-initialisation reaching it becomes the notification
// "KRAudioUnitRequestsForReinitialization" (object the sender) on the graph's
// notification centre, posted later on the main queue, one per request, with the
// sender kept alive until then; a mixer given no centre lets requests go.

#include "KRBusMixerAudioUnit.h"
#include "KRGraphPlan.h"

#include <memory>

class NotificationCenter;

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
    // Control thread, before the graph runs: the centre of the model the graph plays for
    // (which outlives the graph); null for none.
    void setNotificationCenter(NotificationCenter* center) { m_center = center; }

    // The route table of the graph this mixer heads (set by the factory).
    const std::shared_ptr<KRGraphPlan>& plan() const { return m_plan; }
    void setPlan(std::shared_ptr<KRGraphPlan> plan) { m_plan = std::move(plan); }

private:
    std::unique_ptr<KRSoundBus> m_outputBus;
    std::shared_ptr<KRGraphPlan> m_plan;
    NotificationCenter* m_center = nullptr;
};
