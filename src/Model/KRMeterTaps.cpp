/*
 * Finds the bus's first tap while the graph is locked, so its mixer is alive for the read. A
 * missing graph or an unknown bus reads as silence.
 */
#include "KRMeterTaps.h"

#include "VNMixerAudioUnit.h"

KRMeterTaps::KRMeterTaps(std::weak_ptr<VNAudioUnit> graph, std::vector<KRMeterTap> taps)
    : m_graph(std::move(graph))
    , m_taps(std::move(taps))
{
}

float KRMeterTaps::postFaderDecibelsOfBus(const KRSoundBus& bus) const
{
    const std::shared_ptr<VNAudioUnit> graph = m_graph.lock();
    if (!graph)
        return VNMixerAudioUnit::kSilenceDecibels;
    // A tap whose mixer is null is skipped, and a later tap of the same bus may answer instead.
    for (const KRMeterTap& tap : m_taps)
        if (tap.bus == &bus && tap.mixer)
            return tap.mixer->postAveragePowerOfTrack(tap.input);
    return VNMixerAudioUnit::kSilenceDecibels;
}
