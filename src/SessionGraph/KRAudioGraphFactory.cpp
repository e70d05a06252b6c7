/*
 * Builds engine graphs from a session in three steps. beginBuild makes the master and, for each
 * audible bus, a chain of mixer, inserts and demux. Each graph method adds one chain per track,
 * ended by endChain with a demux. finishBuild then splits multi-channel demuxes into one demux per
 * channel, routes them into bus mixers without loops, adds the metronome and drops what the master
 * cannot reach. It also binds parameters and gains into the KRGraphPlan. m_usedRegistryNames and
 * m_plan hold the state of one build, set by beginBuild and cleared by finishBuild, so two builds
 * on one factory cannot overlap.
 */
#include "KRAudioGraphFactory.h"

#include "KRAudioTrackAudioUnit.h"
#include "KRAutomationAudioUnit.h"
#include "KRBusDemuxAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMetronomeAudioUnit.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRMusicTrackAudioUnit.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRTrackGain.h"
#include "Log.h"
#include "VNDemuxConnection.h"
#include "VNInputAudioUnit.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <map>

namespace {

// The shared format of a graph: float at the session's rate. The metronome and the per-channel
// demuxes derive their formats from it by setting channelsPerFrame to 1.
StreamDescription graphFormat(const KRGraphDescription& session)
{
    return VNSampleFormat::floatFormat(session.sampleRate, 2);
}

const std::string& mixerBusName(const KRBusMixerAudioUnit& mixer)
{
    // The master's bus() is null; returning a reference to this static empty string keeps the
    // result valid after the call.
    static const std::string none;
    return mixer.bus() ? mixer.bus()->name() : none;
}

// The player feeding input `input` of `mixer` through demuxes that only pass its signal
// on (one listener each, or the split of a multi-channel signal into its channels), with
// the channel of its signal the input takes; null when anything else stands between.
KRAudioTrackAudioUnit* playerFeeding(const VNMixerAudioUnit& mixer, size_t input, unsigned& channel)
{
    // A mixer input counts only as a VNDemuxConnection whose provider is a demux with exactly one
    // connection, that is, a plain pass-through.
    auto* connection = dynamic_cast<VNDemuxConnection*>(mixer.providers()[input].get());
    auto* demux = connection ? dynamic_cast<KRBusDemuxAudioUnit*>(connection->provider().get()) : nullptr;
    if (!demux || demux->connections().size() != 1)
        return nullptr;
    VNAudioUnit* source = demux->provider().get();
    channel = 0;
    // A per-channel demux sits behind another connection. It counts only when the whole demux has
    // one connection per channel of its provider, e.g. a stereo player's demux with exactly two
    // parts.
    if (auto* split = dynamic_cast<VNDemuxConnection*>(source)) {
        auto* whole = dynamic_cast<KRBusDemuxAudioUnit*>(split->provider().get());
        if (!whole || !whole->provider()
            || whole->connections().size() != whole->provider()->outputStreamFormat()->channelsPerFrame)
            return nullptr;
        channel = demux->channel();
        source = whole->provider().get();
    }
    // Null unless the source is a KRAudioTrackAudioUnit, e.g. when an insert or a recorder stands
    // between the player and the demux.
    return dynamic_cast<KRAudioTrackAudioUnit*>(source);
}

} // namespace

// The state of one build, passed from beginBuild through the track chains to finishBuild, which
// hands the shared plan to the master.
struct KRAudioGraphFactory::Build {
    std::shared_ptr<KRGraphPlan> plan = std::make_shared<KRGraphPlan>();
    StreamDescription format;
    std::shared_ptr<KRMasterMixerAudioUnit> master;
    // The master first, then one mixer per audible bus in the order of buses.
    std::vector<std::shared_ptr<KRBusMixerAudioUnit>> mixers;
    // One demux per chain end, in the order endChain is called. finishBuild replaces the
    // multi-channel ones by their per-channel parts.
    std::vector<std::shared_ptr<KRBusDemuxAudioUnit>> demuxes;
    std::vector<std::shared_ptr<KRSoundBus>> buses; // the audible ones
    std::shared_ptr<KRMetronomeKit> metronomeKit;
    NotificationCenter* notificationCenter = nullptr;
};

// ---- Registries ----------------------------------------------------------------------

std::shared_ptr<VNAudioUnit> KRAudioGraphFactory::inputAudioUnitForName(
    const KRGraphDescription& session, const std::string& name)
{
    // Null when the session supplies no factory function; callers treat a null unit as an entry
    // that is not available.
    return session.makeInput ? session.makeInput(name) : nullptr;
}

std::shared_ptr<VNAudioUnit> KRAudioGraphFactory::effectAudioUnitForName(
    const KRGraphDescription& session, const std::string& name)
{
    return session.makeEffect ? session.makeEffect(name) : nullptr;
}

// A registry entry serves one place of a graph, as the session means one effect or
// input where it names it twice (one delay, not two echoing apart): its second use is
// left out. The unit is the graph's own, known by the entry's name.
std::shared_ptr<VNAudioUnit> KRAudioGraphFactory::registryUnit(
    const std::string& name, const std::function<std::shared_ptr<VNAudioUnit>()>& make)
{
    // Checked before make runs, so a second use never makes a unit.
    if (m_usedRegistryNames.count(name)) {
        logLine("\"%s\" is used twice in one audio graph; its second use is left out", name.c_str());
        return nullptr;
    }
    std::shared_ptr<VNAudioUnit> unit = make();
    // A name that makes no unit is not recorded as used, so a later use of it tries again.
    if (!unit)
        return nullptr;
    m_usedRegistryNames.insert(name);
    // m_plan is set only between beginBuild and finishBuild; outside a build the unit is returned
    // with no entry in any plan.
    if (m_plan)
        m_plan->units.push_back({ name, unit.get() });
    return unit;
}

// ---- Building ------------------------------------------------------------------------

std::vector<std::shared_ptr<KRSoundBus>> KRAudioGraphFactory::audibleBusesInSession(const KRGraphDescription& session)
{
    // A bus is audible when some track or bus names it as output or send and it itself has an
    // output or a send. A bus that only receives is dropped, and so is one that nothing names.
    std::set<std::string> named;
    auto collect = [&](const KRSoundBus& bus) {
        if (bus.output())
            named.insert(*bus.output());
        for (const auto& send : bus.sends())
            named.insert(send);
    };
    for (const auto& track : session.tracks)
        collect(*track);
    for (const auto& bus : session.buses)
        collect(*bus);
    std::vector<std::shared_ptr<KRSoundBus>> audible;
    for (const auto& bus : session.buses)
        if ((bus->output() || !bus->sends().empty()) && named.count(bus->name()))
            audible.push_back(bus);
    return audible;
}

std::shared_ptr<VNAudioUnit> KRAudioGraphFactory::insertsGraphForBus(
    const KRGraphDescription& session, const KRSoundBus& bus, std::shared_ptr<VNAudioUnit> first)
{
    // Each insert takes the output format of the unit before it and attaches to that unit. An
    // insert that cannot be made, or is used twice, is skipped and the chain goes on past it. With
    // a null `first`, the first insert made starts the chain unattached.
    std::shared_ptr<VNAudioUnit> current = std::move(first);
    for (const auto& name : bus.inserts()) {
        std::shared_ptr<VNAudioUnit> unit = registryUnit(name, [&] { return effectAudioUnitForName(session, name); });
        if (!unit)
            continue;
        if (current) {
            unit->setOutputStreamFormat(current->outputStreamFormat());
            unit->attach(current);
        }
        current = std::move(unit);
    }
    return current;
}

void KRAudioGraphFactory::interconnectBuses(const std::vector<std::shared_ptr<KRBusDemuxAudioUnit>>& demuxes,
    const std::vector<std::shared_ptr<KRBusMixerAudioUnit>>& mixers)
{
    // Bus-to-bus edges accepted so far; an edge that would let a bus reach itself is
    // skipped, since pulling it would recurse without end on the render thread.
    std::map<std::string, std::vector<std::string>> accepted;
    // Caches each (from, to) answer. An edge met again, e.g. once for each channel part of a split
    // demux, gets the same answer, is logged once and is added to accepted once.
    std::map<std::pair<std::string, std::string>, bool> decided;
    // A depth-first search over accepted edges only; seen keeps a bus reached along two paths from
    // being expanded twice.
    auto reaches = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> stack { from };
        std::set<std::string> seen;
        while (!stack.empty()) {
            std::string name = std::move(stack.back());
            stack.pop_back();
            if (name == to)
                return true;
            if (!seen.insert(name).second)
                continue;
            if (auto found = accepted.find(name); found != accepted.end())
                for (const auto& next : found->second)
                    stack.push_back(next);
        }
        return false;
    };
    auto allowed = [&](const std::string& from, const std::string& to) {
        const auto key = std::make_pair(from, to);
        if (auto found = decided.find(key); found != decided.end())
            return found->second;
        // Adding from→to closes a loop exactly when `to` already reaches `from`. With A→B
        // accepted, B→A is refused. A bus naming itself is refused at once, since reaches returns
        // true when from equals to.
        const bool ok = !reaches(to, from);
        decided[key] = ok;
        if (ok)
            accepted[from].push_back(to);
        else
            logLine("Routing from \"%s\" to \"%s\" would close a loop; left out", from.c_str(), to.c_str());
        return ok;
    };

    // Edges are accepted first come. Which edge of a loop is dropped therefore depends on the
    // demux order (bus chains before track chains, each in session order) and on sends coming
    // before the output.
    for (const auto& demux : demuxes) {
        KRSoundBus* bus = demux->bus();
        if (!bus)
            continue;
        std::vector<std::string> names = bus->sends();
        if (bus->output())
            names.push_back(*bus->output());
        for (const auto& name : names) {
            for (const auto& mixer : mixers) {
                if (mixerBusName(*mixer) != name)
                    continue;
                if (!allowed(bus->name(), name))
                    continue;
                // When attach fails no route is recorded. After it succeeds, the new input is the
                // last of providers(), which gives the route's input index.
                if (!mixer->attach(demux))
                    continue;
                // Only finishBuild sets m_building, around its call to this method, so routes are
                // recorded only there.
                if (m_building) {
                    KRGraphRoute route;
                    route.mixer = mixer.get();
                    route.input = mixer->providers().size() - 1;
                    route.bus = bus;
                    route.track = dynamic_cast<KRSoundTrack*>(bus);
                    route.channel = demux->channel();
                    // An output route feeds the bus's output mixer; any other route is a send.
                    // finishBuild uses this to choose pan and gain.
                    route.output = bus->output() && *bus->output() == name;
                    m_building->routes.push_back(route);
                }
            }
        }
    }
}

// Steps 1 and 2 of every graph: the master mixer and, per audible bus, its mixer,
// inserts and demux.
KRAudioGraphFactory::Build KRAudioGraphFactory::beginBuild(const KRGraphDescription& session)
{
    // Starts a fresh build: entries used by an earlier graph may be used again, and registryUnit
    // records its units into this build's plan.
    m_usedRegistryNames.clear();
    Build build;
    m_plan = build.plan.get();
    build.format = graphFormat(session);
    build.metronomeKit = session.metronomeKit;
    build.notificationCenter = session.notificationCenter;
    build.master = std::make_shared<KRMasterMixerAudioUnit>();
    build.master->setNotificationCenter(session.notificationCenter);
    build.master->setOutputStreamFormat(&build.format);
    build.mixers.push_back(build.master);
    build.buses = audibleBusesInSession(session);
    for (const auto& bus : build.buses) {
        auto mixer = std::make_shared<KRBusMixerAudioUnit>();
        mixer->setBus(bus.get());
        mixer->setOutputStreamFormat(&build.format);
        build.mixers.push_back(mixer);
        // Each bus chain runs mixer, then inserts, then demux. The mixer's inputs are attached
        // later by interconnectBuses, once every demux exists.
        endChain(build, bus.get(), insertsGraphForBus(session, *bus, mixer));
    }
    return build;
}

void KRAudioGraphFactory::endChain(Build& build, KRSoundBus* bus, const std::shared_ptr<VNAudioUnit>& last)
{
    // A null end (a source and every insert that failed) adds no demux, so that track or bus is
    // left unrouted.
    if (!last)
        return;
    auto demux = std::make_shared<KRBusDemuxAudioUnit>();
    demux->setBus(bus);
    demux->setOutputStreamFormat(last->outputStreamFormat());
    demux->attach(last);
    build.demuxes.push_back(std::move(demux));
}

std::shared_ptr<KRMasterMixerAudioUnit> KRAudioGraphFactory::finishBuild(Build& build, bool metronome)
{
    std::vector<std::shared_ptr<KRBusDemuxAudioUnit>> demuxes = std::move(build.demuxes);
    // A demux of n channels feeds one demux per channel.
    std::vector<std::shared_ptr<KRBusDemuxAudioUnit>> split;
    for (auto& demux : demuxes) {
        const StreamDescription format = *demux->outputStreamFormat();
        if (format.channelsPerFrame < 2) {
            split.push_back(demux);
            continue;
        }
        // E.g. interleaved stereo with bytesPerFrame 8 gives parts of 4 bytes per frame and per
        // packet. Non-interleaved sizes already describe one channel, so they stay as they are.
        StreamDescription single = format;
        single.channelsPerFrame = 1;
        if (!single.isNonInterleaved())
            single.bytesPerFrame = single.bytesPerPacket = format.bytesPerFrame / format.channelsPerFrame;
        // The whole demux is given the one-channel format as well. It stays only as the provider
        // of its parts and is no longer in the list routed to mixers.
        demux->setOutputStreamFormat(&single);
        for (uint32_t channel = 0; channel < format.channelsPerFrame; ++channel) {
            auto part = std::make_shared<KRBusDemuxAudioUnit>();
            part->setOutputStreamFormat(&single);
            part->setBus(demux->bus());
            part->setChannel(channel);
            part->attach(demux);
            split.push_back(std::move(part));
        }
    }
    m_building = build.plan.get();
    interconnectBuses(split, build.mixers);
    m_building = nullptr;

    // The metronome is a mono input attached after all routes. It has no route, so solo, mute,
    // levels and gains do not act on it.
    if (metronome) {
        auto unit = std::make_shared<KRMetronomeAudioUnit>();
        unit->setKit(build.metronomeKit);
        unit->setNotificationCenter(build.notificationCenter);
        StreamDescription mono = build.format;
        mono.channelsPerFrame = 1;
        unit->setOutputStreamFormat(&mono);
        // Only audioGraphForTracks gives the plan a clock.
        if (build.plan->clock)
            unit->setClock(build.plan->clock);
        build.master->attach(unit);
        build.plan->metronomes.push_back(unit.get());
    }

    // Units the master does not reach (a bus in a routing loop and what feeds only it)
    // die with the build; the table keeps only what the graph holds.
    std::set<VNAudioUnit*> reached;
    // The walk follows mixers' inputs, so every unit counted here feeds the master.
    walk(build.master.get(), [&](VNAudioUnit* unit) { reached.insert(unit); });
    auto keep = [&](auto& list) {
        std::erase_if(list, [&](auto* unit) { return !reached.count(static_cast<VNAudioUnit*>(unit)); });
    };
    KRGraphPlan& plan = *build.plan;
    plan.master = build.master.get();
    for (const auto& mixer : build.mixers)
        if (reached.count(mixer.get()))
            plan.mixers.push_back(mixer.get());
    // Routes into a mixer the master does not reach are dropped before any parameter or gain is
    // bound to them.
    std::erase_if(plan.routes, [&](const KRGraphRoute& route) { return !reached.count(route.mixer); });
    // Every route reads its level (and an output route its channel's pan) from the
    // parameter objects: what a graph without gains plays, what the meters show in all.
    for (const KRGraphRoute& route : plan.routes) {
        // followWith is a pointer to a member function, so one lambda binds either the volume or
        // the pan of the route's input. A missing parameter leaves the input unbound; the plan
        // holds each parameter that is followed.
        auto follow = [&](const std::shared_ptr<KRParameter>& parameter, auto followWith) {
            if (!parameter)
                return;
            (route.mixer->*followWith)(route.input, &parameter->valueSource());
            plan.parameters.push_back(parameter);
        };
        // The level is looked up by the receiving mixer's bus name, for output routes too.
        follow(route.bus->sendParameter(mixerBusName(*route.mixer)), &VNMixerAudioUnit::followVolume);
        // Channel 0 follows the left pan and any other channel the right pan, so a mono demux
        // follows only the left.
        if (route.output)
            follow(route.channel != 0 ? route.bus->rightPanParameter() : route.bus->leftPanParameter(),
                &VNMixerAudioUnit::followPan);
    }
    keep(plan.audioTracks);
    keep(plan.musicTracks);
    keep(plan.soundRecorders);
    keep(plan.musicRecorders);
    keep(plan.metronomes);
    // In a graph with a clock every route takes its gains, frame by frame, from a gain:
    // a track's or bus's output from its output's, a send from the send's, so that
    // automation and fades reach a send and a bus as they reach a track. A track's output
    // routes take their samples straight from the track's player where nothing stands
    // between.
    if (plan.clock) {
        // Track output gains already exist (made per track, with an empty send). This loop makes
        // the missing ones, bus outputs and every send, and each is made once because gainOf is
        // checked first.
        for (const KRGraphRoute& route : plan.routes) {
            const std::string send = route.output ? std::string() : mixerBusName(*route.mixer);
            if (plan.gainOf(route.bus, send))
                continue;
            // The bus shared: a track's from its output gain, made with the track.
            std::shared_ptr<KRSoundBus> bus;
            // A track's send gain shares the KRSoundBus held by its output gain, and a bus uses
            // the shared_ptr in build.buses. A route that has neither gets no gain.
            if (KRTrackGain* output = plan.gainOf(route.bus))
                bus = output->bus();
            for (const auto& audible : build.buses)
                if (!bus && audible.get() == route.bus)
                    bus = audible;
            if (bus)
                plan.gains.push_back(std::make_shared<KRTrackGain>(bus, plan.clock, build.format.sampleRate, send));
        }
    }
    // Binds a gain to every route that now has one. Only output routes ask playerFeeding, which
    // resets channel to 0 and sets it from the split part.
    for (const KRGraphRoute& route : plan.routes) {
        KRTrackGain* gain = plan.gainOf(route.bus, route.output ? std::string() : mixerBusName(*route.mixer));
        if (!gain)
            continue;
        route.mixer->setGainCurve(route.input, gain, route.channel);
        unsigned channel = 0;
        if (route.output)
            if (KRAudioTrackAudioUnit* player = playerFeeding(*route.mixer, route.input, channel))
                route.mixer->setMixSource(route.input, player, channel);
    }
    // Registry units found only in unreachable chains leave plan.units, so each name in it refers
    // to a unit of this graph.
    std::erase_if(plan.units, [&](const auto& unit) { return !reached.count(unit.second); });
    build.master->setPlan(build.plan);
    // With the names cleared and m_plan null, registryUnit called after the build records nothing
    // into this plan.
    m_usedRegistryNames.clear();
    m_plan = nullptr;
    return build.master;
}

std::shared_ptr<KRMasterMixerAudioUnit> KRAudioGraphFactory::audioGraphForTracks(
    const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, const KRGraphDescription& session, bool realtime)
{
    Build build = beginBuild(session);
    // One clock for the whole graph; every player and every KRTrackGain made below takes it.
    build.plan->clock = std::make_shared<KRTransportClock>(build.format.sampleRate);

    for (const auto& track : tracks) {
        if (!track)
            continue;
        std::shared_ptr<VNAudioUnit> current;
        const int32_t type = track->type();
        if (type == KRTrackTypeMono || type == KRTrackTypeStereo) {
            // A track records only when the graph is real-time, the track names an input and is
            // recordable, and the session records; otherwise it plays.
            const bool records = realtime && track->input() && track->recordable() && session.records;
            std::shared_ptr<VNAudioUnit> input;
            if (records) {
                input = registryUnit(*track->input(), [&] { return inputAudioUnitForName(session, *track->input()); });
                // A failed or second use of the input falls back to a player, as logged.
                if (!input)
                    logLine("The input \"%s\" of an armed track is not available; the track plays instead",
                        track->input()->c_str());
            }
            if (input) {
                // The input takes the track's own format, and the recorder passes that format on,
                // so the chain keeps the track's channel count up to its demux.
                input->setOutputStreamFormat(track->format());
                auto recorder = std::make_shared<KRSoundRecordingAudioUnit>(track);
                recorder->setTakePlace(session.takePlace);
                recorder->setOutputStreamFormat(input->outputStreamFormat());
                recorder->attach(input);
                build.plan->soundRecorders.push_back(recorder.get());
                current = recorder;
            } else {
                auto player = std::make_shared<KRAudioTrackAudioUnit>(track);
                player->setClock(build.plan->clock);
                build.plan->audioTracks.push_back(player.get());
                current = player;
            }
        } else if (type == KRTrackTypeMusic) {
            auto player = std::make_shared<KRMusicTrackAudioUnit>(track);
            player->setClock(build.plan->clock);
            build.plan->musicTracks.push_back(player.get());
            current = player;
            // The input of a music track names an instrument from the effect registry, which takes
            // the player's output in the graph format. The recorder goes after the instrument, or
            // after the player when no instrument was made.
            if (track->input()) {
                if (auto instrument
                    = registryUnit(*track->input(), [&] { return effectAudioUnitForName(session, *track->input()); })) {
                    instrument->setOutputStreamFormat(&build.format);
                    instrument->attach(current);
                    current = instrument;
                }
                if (realtime && track->recordable()) {
                    auto recorder = std::make_shared<KRMusicRecordingAudioUnit>(track);
                    recorder->setOutputStreamFormat(current->outputStreamFormat());
                    recorder->attach(current);
                    build.plan->musicRecorders.push_back(recorder.get());
                    current = recorder;
                }
            }
        } else {
            // Other track types get no chain and no gain.
            continue;
        }
        // Made before the chain ends. finishBuild finds it by the track and an empty send and
        // makes no second one.
        build.plan->gains.push_back(std::make_shared<KRTrackGain>(track, build.plan->clock, build.format.sampleRate));
        endChain(build, track.get(), insertsGraphForBus(session, *track, current));
    }
    return finishBuild(build, realtime);
}

std::shared_ptr<KRMasterMixerAudioUnit> KRAudioGraphFactory::liveMonitoringGraphForSession(
    const KRGraphDescription& session)
{
    Build build = beginBuild(session);
    // Only tracks that name an input are monitored; audio tracks must also be recordable, and
    // music tracks need not be.
    for (const auto& track : session.tracks) {
        if (!track || !track->input())
            continue;
        std::shared_ptr<VNAudioUnit> source;
        const int32_t type = track->type();
        if (type == KRTrackTypeMono || type == KRTrackTypeStereo) {
            if (!track->recordable())
                continue;
            source = registryUnit(*track->input(), [&] { return inputAudioUnitForName(session, *track->input()); });
            // There is no clock or player here. The chain starts at the input or instrument, so a
            // failed one leaves only the inserts, if any, as the chain.
            if (source)
                source->setOutputStreamFormat(track->format());
        } else if (type == KRTrackTypeMusic) {
            source = registryUnit(*track->input(), [&] { return effectAudioUnitForName(session, *track->input()); });
            if (source)
                source->setOutputStreamFormat(&build.format);
        } else {
            continue;
        }
        endChain(build, track.get(), insertsGraphForBus(session, *track, source));
    }
    return finishBuild(build, false);
}

std::shared_ptr<KRAutomationAudioUnit> KRAudioGraphFactory::audioGraphForSession(
    const KRGraphDescription& session, bool realtime)
{
    auto master = audioGraphForTracks(session.tracks, session, realtime);
    // The automation unit becomes the root above the master and takes its format and plan; the
    // plan records it as its automation unit.
    auto automation = std::make_shared<KRAutomationAudioUnit>();
    automation->setOutputStreamFormat(master->outputStreamFormat());
    automation->setRealtime(realtime);
    automation->setStartPosition(session.startPosition);
    automation->setParametersChanged(session.parametersChanged);
    automation->setNotificationCenter(session.notificationCenter);
    automation->setPlan(master->plan());
    master->plan()->automation = automation.get();
    automation->attach(master);
    return automation;
}

std::shared_ptr<KRAutomationAudioUnit> KRAudioGraphFactory::playbackAndRecordingGraphForSession(
    const KRGraphDescription& session)
{
    return audioGraphForSession(session, true);
}

std::shared_ptr<KRAutomationAudioUnit> KRAudioGraphFactory::processingGraphForSession(const KRGraphDescription& session)
{
    return audioGraphForSession(session, false);
}

// ---- Walking -------------------------------------------------------------------------

void KRAudioGraphFactory::walkFrom(
    VNAudioUnit* unit, std::set<VNAudioUnit*>& seen, const std::function<void(VNAudioUnit*)>& visit)
{
    // seen keeps a unit reached along several paths, e.g. a demux feeding two mixers, from being
    // visited twice.
    if (!unit || !seen.insert(unit).second)
        return;
    visit(unit);
    // A mixer is followed through all its inputs, an input unit ends the walk, and any other unit
    // is followed through its single provider().
    if (auto* mixer = dynamic_cast<VNMixerAudioUnit*>(unit)) {
        for (const auto& provider : mixer->providers())
            walkFrom(provider.get(), seen, visit);
        return;
    }
    if (dynamic_cast<VNInputAudioUnit*>(unit))
        return;
    walkFrom(unit->provider().get(), seen, visit);
}

std::vector<KRTrackAudioUnit*> KRAudioGraphFactory::allTrackAudioUnitsFromGraph(VNAudioUnit* root)
{
    std::vector<KRTrackAudioUnit*> found;
    walk(root, [&](VNAudioUnit* unit) {
        // Only these two player classes count; recorders and instruments do not.
        if (dynamic_cast<KRAudioTrackAudioUnit*>(unit) || dynamic_cast<KRMusicTrackAudioUnit*>(unit))
            found.push_back(static_cast<KRTrackAudioUnit*>(unit));
    });
    return found;
}

std::vector<KRBusMixerAudioUnit*> KRAudioGraphFactory::allBusMixersFromGraph(VNAudioUnit* root)
{
    return allAudioUnitsOfClass<KRBusMixerAudioUnit>(root);
}

const KRGraphPlan* KRAudioGraphFactory::planOfGraph(VNAudioUnit* root)
{
    // Follows single provider links only, so the plan is found when the master or the automation
    // unit lies below root without a mixer in between.
    for (VNAudioUnit* unit = root; unit; unit = unit->provider().get()) {
        if (auto* master = dynamic_cast<KRMasterMixerAudioUnit*>(unit))
            return master->plan().get();
        if (auto* automation = dynamic_cast<KRAutomationAudioUnit*>(unit))
            return automation->plan().get();
    }
    return nullptr;
}

// ---- Setters -------------------------------------------------------------------------

void KRAudioGraphFactory::applyParametersOfSession(const KRGraphDescription& session, const KRGraphPlan& graph)
{
    setTempo(float(session.tempo), graph);
    setTimeSignature(session.timeSignature, graph);
    setQuantization(session.quantization, graph);
    applyBusSoloMuteOfSession(session, graph);
}

void KRAudioGraphFactory::applyBusSoloMuteOfSession(const KRGraphDescription& session, const KRGraphPlan& graph)
{
    // Each route's mixer input is given the result of silences for its bus, so sends and outputs
    // of a bus are treated alike.
    for (const KRGraphRoute& route : graph.routes)
        route.mixer->setTrack(route.input, silences(session, *route.bus));
}

bool KRAudioGraphFactory::silences(const KRGraphDescription& session, const KRSoundBus& bus)
{
    // With anything soloed, a track that is neither soloed nor muted is silenced, while such a bus
    // stays audible unless muted. Soloed tracks are therefore still heard through their buses.
    if (bus.solo())
        return false;
    if (bus.muted())
        return true;
    if (!dynamic_cast<const KRSoundTrack*>(&bus))
        return false;
    const auto soloed = [](const auto& each) { return each->solo(); };
    return std::any_of(session.tracks.begin(), session.tracks.end(), soloed)
        || std::any_of(session.buses.begin(), session.buses.end(), soloed);
}

void KRAudioGraphFactory::applyModelParametersToGraph(const KRGraphDescription& session, const KRGraphPlan& graph)
{
    setMasterVolume(session.masterVolume, graph);
    setMetronomeEnabled(session.metronomeEnabled, graph);
}

void KRAudioGraphFactory::setRecordingEnabled(bool enabled, const KRGraphPlan& graph)
{
    for (KRRecordingAudioUnit* recorder : graph.recorders())
        recorder->setRecordEnabled(enabled);
}

// Every position holder of the graph follows its clock: the automation unit applies
// the seek at the start of a cycle, to the recorders too.
void KRAudioGraphFactory::setCurrentPosition(double seconds, const KRGraphPlan& graph, uint64_t framesAfter)
{
    // A graph without a clock (live monitoring) has no position, so this does nothing.
    if (!graph.clock)
        return;
    // Recorders prepare before any player reads ahead and before the clock moves.
    for (KRRecordingAudioUnit* recorder : graph.recorders())
        recorder->prepareForSeek();
    const double rate = graph.clock->sampleRate();
    for (KRAudioTrackAudioUnit* player : graph.audioTracks)
        player->readAheadOfSeek(rate > 0 ? seconds + double(framesAfter) / rate : seconds);
    graph.clock->seek(seconds, framesAfter);
}

void KRAudioGraphFactory::setMasterVolume(float volume, const KRGraphPlan& graph)
{
    // A plan with no master leaves the volume unset.
    if (graph.master)
        graph.master->setVolume(volume);
}

void KRAudioGraphFactory::setMetronomeEnabled(bool enabled, const KRGraphPlan& graph)
{
    for (KRMetronomeAudioUnit* metronome : graph.metronomes)
        metronome->setEnabled(enabled);
}

void KRAudioGraphFactory::setTempo(float tempo, const KRGraphPlan& graph)
{
    // Tempo reaches metronomes, music recorders and music tracks; the time signature skips the
    // recorders, and quantization reaches only music tracks.
    for (KRMetronomeAudioUnit* metronome : graph.metronomes)
        metronome->setTempo(double(tempo));
    for (KRMusicRecordingAudioUnit* recorder : graph.musicRecorders)
        recorder->setTempo(double(tempo));
    for (KRMusicTrackAudioUnit* unit : graph.musicTracks)
        unit->setTempo(double(tempo));
}

void KRAudioGraphFactory::setTimeSignature(KRTimeSignature signature, const KRGraphPlan& graph)
{
    for (KRMetronomeAudioUnit* metronome : graph.metronomes)
        metronome->setTimeSignature(signature);
    for (KRMusicTrackAudioUnit* unit : graph.musicTracks)
        unit->setTimeSignature(signature);
}

void KRAudioGraphFactory::setQuantization(unsigned quantization, const KRGraphPlan& graph)
{
    for (KRMusicTrackAudioUnit* unit : graph.musicTracks)
        unit->setQuantization(quantization);
}
