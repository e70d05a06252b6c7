/*
 * Builds graphs and changes their parameters by turning the session into a KRGraphDescription and
 * handing it, with the graph's root unit, to the owned KRAudioGraphFactory; the other setters pass
 * their arguments straight through. The queries (metering, levels, taps, position, recorded takes)
 * read the plan the factory attached to a built graph, found with planOfGraph, and use its mixers,
 * routes, clock and recorders. A graph without a plan yields empty results or nullopt. The master
 * meter is not in the plan: it is found by walking down the provider chain from the root. Nothing
 * is kept between calls but the model reference and the factory.
 */
#include "KRSessionGraphServices.h"

#include "KRAutomationAudioUnit.h"
#include "KRBusMixerAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMasterVolumeMeterAudioUnit.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRMusicSegment.h"
#include "KRMutableAudioSegment.h"
#include "KRSoundRecordingAudioUnit.h"

namespace {

// The master meter the model put between its output unit and the graph.
KRMasterVolumeMeterAudioUnit* masterMeterBelow(VNAudioUnit& root)
{
    // Visits the root, then its provider, that unit's provider and so on, stopping at the first
    // KRMasterVolumeMeterAudioUnit. The walk ends at a null provider, so a chain without a meter
    // gives null.
    for (VNAudioUnit* unit = &root; unit; unit = unit->provider().get())
        if (auto* meter = dynamic_cast<KRMasterVolumeMeterAudioUnit*>(unit))
            return meter;
    return nullptr;
}

} // namespace

KRSessionGraphServices::KRSessionGraphServices(KRModel& model)
    : m_model(model)
{
}

// Built afresh on every call from the session and the model, so each forwarded change sees the
// session as it is at that moment.
KRGraphDescription KRSessionGraphServices::describe(const KRSoundSession& session) const
{
    return KRGraphDescription::of(session, m_model);
}

std::shared_ptr<VNAudioUnit> KRSessionGraphServices::liveMonitoringGraph(
    const std::shared_ptr<KRSoundSession>& session)
{
    // A null session gives no graph instead of a description of nothing.
    return session ? m_factory.liveMonitoringGraphForSession(describe(*session)) : nullptr;
}

std::shared_ptr<VNAudioUnit> KRSessionGraphServices::playbackAndRecordingGraph(
    const std::shared_ptr<KRSoundSession>& session)
{
    return session ? m_factory.playbackAndRecordingGraphForSession(describe(*session)) : nullptr;
}

std::shared_ptr<VNAudioUnit> KRSessionGraphServices::makeMasterMeter()
{
    return std::make_shared<KRMasterVolumeMeterAudioUnit>();
}

void KRSessionGraphServices::applyParametersOfSession(const KRSoundSession& session, VNAudioUnit& root)
{
    m_factory.applyParametersOfSession(describe(session), &root);
}

void KRSessionGraphServices::applyBusSoloMuteOfSession(const KRSoundSession& session, VNAudioUnit& root)
{
    m_factory.applyBusSoloMuteOfSession(describe(session), &root);
}

void KRSessionGraphServices::setTrackVolume(float volume, const KRSoundBus& track, VNAudioUnit& root)
{
    m_factory.setTrackVolume(volume, track, &root);
}

void KRSessionGraphServices::setSendLevel(float level, const KRSoundBus& track, const std::string& bus,
                                          VNAudioUnit& root)
{
    m_factory.setSendLevel(level, track, &root, bus);
}

void KRSessionGraphServices::setLeftPan(float pan, const KRSoundBus& track, VNAudioUnit& root)
{
    m_factory.setLeftPan(pan, track, &root);
}

void KRSessionGraphServices::setRightPan(float pan, const KRSoundBus& track, VNAudioUnit& root)
{
    m_factory.setRightPan(pan, track, &root);
}

void KRSessionGraphServices::setRecordingEnabled(bool enabled, VNAudioUnit& root)
{
    m_factory.setRecordingEnabled(enabled, &root);
}

void KRSessionGraphServices::setCurrentPosition(double seconds, VNAudioUnit& root)
{
    m_factory.setCurrentPosition(seconds, &root);
}

void KRSessionGraphServices::setMasterVolume(float volume, VNAudioUnit& root)
{
    m_factory.setMasterVolume(volume, &root);
}

void KRSessionGraphServices::setMetronomeEnabled(bool enabled, VNAudioUnit& root)
{
    m_factory.setMetronomeEnabled(enabled, &root);
}

void KRSessionGraphServices::setTempo(float tempo, VNAudioUnit& root) { m_factory.setTempo(tempo, &root); }

void KRSessionGraphServices::setPlaybackRate(double rate, VNAudioUnit& root) { m_factory.setPaybackRate(rate, &root); }

void KRSessionGraphServices::setPlaybackCents(float cents, VNAudioUnit& root)
{
    m_factory.setPaybackCents(cents, &root);
}

void KRSessionGraphServices::setMeteringEnabled(bool enabled, VNAudioUnit& root)
{
    // The plan's mixers and the master meter are switched separately, since the meter sits on the
    // provider chain and not in the plan; either may be missing, and the other is still switched.
    if (const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root))
        for (KRBusMixerAudioUnit* mixer : plan->mixers)
            mixer->setMeteringEnabled(enabled);
    if (KRMasterVolumeMeterAudioUnit* meter = masterMeterBelow(root))
        meter->setMeteringEnabled(enabled);
}

std::vector<KRMeterLevel> KRSessionGraphServices::meterLevels(VNAudioUnit& root)
{
    std::vector<KRMeterLevel> levels;
    // One level for each route that has both a mixer and a bus, read from that mixer at the
    // route's input. Then two master entries follow with a null bus, for channels 0 and 1. With
    // neither a plan nor a meter the vector is empty.
    if (const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root))
        for (const KRGraphRoute& route : plan->routes)
            if (route.mixer && route.bus)
                levels.push_back({route.bus, route.channel, route.mixer->postAveragePowerOfTrack(route.input)});
    if (KRMasterVolumeMeterAudioUnit* meter = masterMeterBelow(root))
        for (uint32_t channel = 0; channel < 2; ++channel)
            levels.push_back({nullptr, channel, meter->postAveragePowerOfTrack(channel)});
    return levels;
}

std::vector<KRMeterTap> KRSessionGraphServices::meterTaps(VNAudioUnit& root)
{
    std::vector<KRMeterTap> taps;
    // Unlike meterLevels, a tap also needs the route's output; the master meter gives no taps.
    if (const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root))
        for (const KRGraphRoute& route : plan->routes)
            if (route.mixer && route.bus && route.output)
                taps.push_back({route.bus, route.mixer, route.input});
    return taps;
}

std::optional<double> KRSessionGraphServices::trackPosition(VNAudioUnit& root)
{
    // The automation unit at the top advances the clock every cycle, so a graph that
    // only records (the first take of an empty session) has a position too.
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root);
    // nullopt when the root carries no plan, or its plan has no clock.
    if (!plan || !plan->clock)
        return std::nullopt;
    return plan->clock->currentPosition();
}

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>>
KRSessionGraphServices::liveRecordingSegments(const KRSoundTrack& track, VNAudioUnit& root)
{
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root);
    if (!plan)
        return std::nullopt;
    // The first recorder whose track is this very object (compared by address) answers. nullopt
    // means no recorder for the track, which is not the same as a recorder with an empty list.
    for (KRRecordingAudioUnit* recorder : plan->recorders())
        if (recorder->track().get() == &track)
            return recorder->recordedSegments();
    return std::nullopt;
}

std::vector<KRRecordedTake> KRSessionGraphServices::recordedTakes(VNAudioUnit& root)
{
    std::vector<KRRecordedTake> takes;
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(&root);
    if (!plan)
        return takes;
    // Sound takes come first, with the recorder's segments and its output sample rate. Music takes
    // follow, flagged isMusic and carrying music segments; no sample rate is set for them here.
    for (KRSoundRecordingAudioUnit* recorder : plan->soundRecorders) {
        KRRecordedTake take;
        take.track = recorder->track();
        take.chunks = recorder->recordedAudioSegments();
        take.sampleRate = recorder->outputStreamFormat()->sampleRate;
        takes.push_back(std::move(take));
    }
    for (KRMusicRecordingAudioUnit* recorder : plan->musicRecorders) {
        KRRecordedTake take;
        take.track = recorder->track();
        take.isMusic = true;
        take.musicSegments = recorder->recordedMusicSegments();
        takes.push_back(std::move(take));
    }
    return takes;
}
