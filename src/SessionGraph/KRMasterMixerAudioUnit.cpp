/*
 * Master mixer of the graph: it owns its own output bus, lets the plan's track gains go after
 * stopping, and turns each re-initialisation request into a notification posted later on the main
 * queue.
 */
#include "KRMasterMixerAudioUnit.h"

#include "KRSoundBus.h"
#include "KRTrackGain.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"

KRMasterMixerAudioUnit::KRMasterMixerAudioUnit()
    : m_outputBus(std::make_unique<KRSoundBus>())
{
    m_outputBus->setName("output");
    m_outputBus->setTitle("MASTER OUTPUT");
    setBus(m_outputBus.get());
}

KRMasterMixerAudioUnit::~KRMasterMixerAudioUnit() = default;

void KRMasterMixerAudioUnit::stop()
{
    KRBusMixerAudioUnit::stop();
    if (m_plan)
        for (const auto& gain : m_plan->gains)
            gain->release();
}

VNStatus KRMasterMixerAudioUnit::processMessage(
    uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit)
{
    if (message != KRAudioUnitMessageReinitialize)
        return KRBusMixerAudioUnit::processMessage(message, argument, sender, lastUnit);
    if (!m_center)
        return 0;
    // Holding the sender by shared_ptr keeps it alive until the main queue posts; the sender must
    // already be owned by a shared_ptr.
    std::shared_ptr<VNAudioUnit> kept = sender ? sender->shared_from_this() : nullptr;
    MainRunLoop::main().dispatchAsync(
        [kept, center = m_center] { center->post(KRAudioUnitRequestsForReinitializationNotification, kept.get()); });
    return 0;
}
