#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Turns a session into a graph of engine units, and changes the settings of a built
// graph. Three graphs:
// - live monitoring: the inputs of armed audio tracks and the instruments of music
//   tracks through their inserts and buses to the master mixer (returned as root);
// - playback and recording: every track plays its segments or, armed while the model
//   records, records; the metronome is the master's last input; an automation unit
//   in real-time mode is the root;
// - offline processing: every track plays, no recorder, no metronome; an automation
//   unit in offline mode is the root.
//
// Using a graph (KRRunningGraph does this for the transport and the offline renderer):
//     KRAudioGraphFactory factory;
//     const KRGraphDescription session = KRGraphDescription::of(current, model);
//     auto root = factory.playbackAndRecordingGraphForSession(session);   // or processingGraphForSession
//     output->attach(root) ... initialize the chain (the root and everything below it)
//     const KRGraphPlan& plan = *root->plan();
//     factory.applyParametersOfSession(session, plan);
//     factory.setMetronomeEnabled(.., plan), setRecordingEnabled(..), setMasterVolume(..)
//     factory.setCurrentPosition(seconds, plan); start; pull the top unit cycle by cycle
// Every setter takes the plan of a graph built here (its root's plan()), so a change
// reaches its units without a walk of the graph.
//
// Built once per graph (engine rule): each mixer input's bus or track and channel,
// and the units each setter reaches, are resolved at build time into a KRGraphPlan.
// Levels and pans have no setter: every route is handed its track's or bus's parameter
// objects (KRParameter) when it is built and reads them each cycle.
// The graph shares one transport clock, driven by its automation unit. In the graphs
// with a clock every mixer route takes its gains from a KRTrackGain: the routes of a
// track's or bus's output from the output's, a send's from the send's.
//
// Every effect, instrument and input unit of a graph is the graph's own, made for it
// from the registries' entries (KRGraphDescription::makeInput, makeEffect) and known
// in its plan by the entry's name: two graphs of one session run side by side and
// share no unit.
//
// Where the session asks for something the graph cannot do, the build leaves it out
// and logs one line: an output or send that would close a routing loop (a bus that
// reaches itself), a registry entry (effect, instrument, input) used a second time in
// one graph, and an armed track whose input is not registered (it plays instead).
//
// Threads: building on the caller's thread (the main thread; the renderer's thread
// offline). Setters on the main thread, or the renderer's thread for its own graph;
// they only store atomics. The walks allocate and are for the control thread.

#include "KRGraphDescription.h"
#include "KRGraphPlan.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class KRAudioTrackAudioUnit;
class KRAutomationAudioUnit;
class KRBusDemuxAudioUnit;
class KRBusMixerAudioUnit;
class KRMasterMixerAudioUnit;
class KRTrackAudioUnit;
class VNAudioUnit;

class KRAudioGraphFactory {
public:
    // Building ------------------------------------------------------------------------
    std::shared_ptr<KRMasterMixerAudioUnit> liveMonitoringGraphForSession(const KRGraphDescription& session);
    std::shared_ptr<KRAutomationAudioUnit> playbackAndRecordingGraphForSession(const KRGraphDescription& session);
    std::shared_ptr<KRAutomationAudioUnit> processingGraphForSession(const KRGraphDescription& session);
    std::shared_ptr<KRAutomationAudioUnit> audioGraphForSession(const KRGraphDescription& session, bool realtime);
    std::shared_ptr<KRMasterMixerAudioUnit> audioGraphForTracks(
        const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, const KRGraphDescription& session, bool realtime);

    // Steps of the build.
    static std::vector<std::shared_ptr<KRSoundBus>> audibleBusesInSession(const KRGraphDescription& session);
    // The last unit of b's insert chain built on `first`: `first` when none is found.
    std::shared_ptr<VNAudioUnit> insertsGraphForBus(
        const KRGraphDescription& session, const KRSoundBus& bus, std::shared_ptr<VNAudioUnit> first);
    void interconnectBuses(const std::vector<std::shared_ptr<KRBusDemuxAudioUnit>>& demuxes,
        const std::vector<std::shared_ptr<KRBusMixerAudioUnit>>& mixers);
    // A new unit of the registries' entry by name: an input may name an effect (an
    // instrument).
    static std::shared_ptr<VNAudioUnit> inputAudioUnitForName(
        const KRGraphDescription& session, const std::string& name);
    static std::shared_ptr<VNAudioUnit> effectAudioUnitForName(
        const KRGraphDescription& session, const std::string& name);

    // Walking (control thread) --------------------------------------------------------
    // Every unit of class C reachable from root along provider links (mixers' inputs
    // included, not past an input unit), each once, in the order found.
    template <typename C> static std::vector<C*> allAudioUnitsOfClass(VNAudioUnit* root)
    {
        std::vector<C*> found;
        walk(root, [&](VNAudioUnit* unit) {
            if (auto* match = dynamic_cast<C*>(unit))
                found.push_back(match);
        });
        return found;
    }
    static std::vector<KRTrackAudioUnit*> allTrackAudioUnitsFromGraph(VNAudioUnit* root);
    static std::vector<KRBusMixerAudioUnit*> allBusMixersFromGraph(VNAudioUnit* root);
    // The table of the graph below `root` (the root or a unit above it), found by
    // following provider links; null for a graph not built here.
    static const KRGraphPlan* planOfGraph(VNAudioUnit* root);

    // Setters (on the plan of a graph built here) -------------------------------------
    static void applyParametersOfSession(const KRGraphDescription& session, const KRGraphPlan& graph);
    static void applyBusSoloMuteOfSession(const KRGraphDescription& session, const KRGraphPlan& graph);
    // Whether the session's mute and solo silence what `bus` (a bus or a track) feeds
    // every mixer it reaches: a soloed one plays even when muted; while anything is
    // soloed, every track not soloed is silenced; otherwise what is muted is.
    static bool silences(const KRGraphDescription& session, const KRSoundBus& bus);
    // The master's level and the metronome switch of the description.
    static void applyModelParametersToGraph(const KRGraphDescription& session, const KRGraphPlan& graph);
    static void setRecordingEnabled(bool enabled, const KRGraphPlan& graph);
    // `framesAfter`: see KRTransportClock::seek.
    static void setCurrentPosition(double seconds, const KRGraphPlan& graph, uint64_t framesAfter = 0);
    static void setMasterVolume(float volume, const KRGraphPlan& graph);
    static void setMetronomeEnabled(bool enabled, const KRGraphPlan& graph);
    static void setTempo(float tempo, const KRGraphPlan& graph);
    static void setTimeSignature(KRTimeSignature signature, const KRGraphPlan& graph);
    static void setQuantization(unsigned quantization, const KRGraphPlan& graph);

private:
    template <typename F> static void walk(VNAudioUnit* unit, F&& visit)
    {
        std::set<VNAudioUnit*> seen;
        walkFrom(unit, seen, [&](VNAudioUnit* u) { visit(u); });
    }
    static void walkFrom(
        VNAudioUnit* unit, std::set<VNAudioUnit*>& seen, const std::function<void(VNAudioUnit*)>& visit);

    struct Build;
    // The unit `make` makes for entry `name`, unless the graph has one of it already.
    std::shared_ptr<VNAudioUnit> registryUnit(
        const std::string& name, const std::function<std::shared_ptr<VNAudioUnit>()>& make);
    Build beginBuild(const KRGraphDescription& session);
    void endChain(Build& build, KRSoundBus* bus, const std::shared_ptr<VNAudioUnit>& last);
    std::shared_ptr<KRMasterMixerAudioUnit> finishBuild(Build& build, bool metronome);

    // Per build: the registry entries already placed, the plan being made and the
    // routes being resolved.
    std::set<std::string> m_usedRegistryNames;
    KRGraphPlan* m_plan = nullptr;
    KRGraphPlan* m_building = nullptr;
};
