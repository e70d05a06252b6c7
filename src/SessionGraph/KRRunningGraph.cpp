#include "KRRunningGraph.h"

#include "KRAudioGraphFactory.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRAutomationAudioUnit.h"
#include "KRBusMixerAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMasterVolumeMeterAudioUnit.h"
#include "KRMetronomeAudioUnit.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRMusicSegment.h"
#include "KRMusicTrackAudioUnit.h"
#include "KRMutableAudioSegment.h"
#include "KRParallelMixAudioUnit.h"
#include "KRSegmentReadCache.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRTrackGain.h"
#include "VNPitchAudioUnit.h"
#include "VNVarispeedAudioUnit.h"

#include <algorithm>
#include <chrono>
#include <thread>

struct KRRunningGraph::Built {
    std::shared_ptr<VNAudioUnit> root; // the factory's
    std::shared_ptr<const KRGraphPlan> plan; // the root's, what every setter acts on
    std::shared_ptr<KRMasterVolumeMeterAudioUnit> meter; // above the root, real-time kinds only
    // Above the root in a playback graph that records nothing.
    std::shared_ptr<VNVarispeedAudioUnit> varispeed;
    std::shared_ptr<VNPitchAudioUnit> pitch;
};

std::shared_ptr<KRRunningGraph> KRRunningGraph::build(const KRGraphDescription& description, Kind kind)
{
    auto built = std::make_unique<Built>();
    KRAudioGraphFactory factory;
    // The root each kind is built from holds the graph's plan.
    auto keep = [&](auto root) {
        if (root) {
            built->plan = root->plan();
            built->root = std::move(root);
        }
    };
    switch (kind) {
    case Kind::LiveMonitoring:
        keep(factory.liveMonitoringGraphForSession(description));
        break;
    case Kind::PlaybackAndRecording:
        keep(factory.playbackAndRecordingGraphForSession(description));
        break;
    case Kind::Offline:
        keep(factory.processingGraphForSession(description));
        break;
    }
    if (!built->root)
        return nullptr;
    std::shared_ptr<VNAudioUnit> top = built->root;
    if (kind == Kind::Offline) {
        // An export renders the session as it was when it began: what is recorded,
        // edited or moved on a fader while it renders is the next render's.
        if (const KRGraphPlan* plan = built->plan.get()) {
            for (KRAudioTrackAudioUnit* player : plan->audioTracks) {
                player->keepSegmentsAsTheyAre();
                player->playOffline();
            }
            for (KRMusicTrackAudioUnit* player : plan->musicTracks)
                player->keepSegmentsAsTheyAre();
            for (const auto& gain : plan->gains)
                gain->keepSnapshotsAsTheyAre();
        }
        // On several threads: the tracks and buses render between the root and the master.
        auto* automation = dynamic_cast<KRAutomationAudioUnit*>(built->root.get());
        std::shared_ptr<VNAudioUnit> master = automation ? automation->provider() : nullptr;
        if (description.renderThreads > 1 && master && automation->plan()) {
            auto parallel = std::make_shared<KRParallelMixAudioUnit>(automation->plan(), description.renderThreads);
            parallel->setOutputStreamFormat(master->outputStreamFormat());
            automation->detach(master.get());
            parallel->attach(master);
            automation->attach(parallel);
        }
    } else {
        if (kind == Kind::PlaybackAndRecording && !description.records) {
            // What the playback rate and pitch act on: tape speed, then pitch. Untouched they
            // pass the graph's output to the bit, so playback stays what an export renders; a
            // graph that records holds neither, so takes land where they were played.
            // Set before they initialize: untouched, neither waits for what it would
            // stretch through.
            auto varispeed = std::make_shared<VNVarispeedAudioUnit>();
            varispeed->setRate(float(description.playbackRate));
            auto pitch = std::make_shared<VNPitchAudioUnit>();
            pitch->setParameter(0, description.playbackCents);
            varispeed->setOutputStreamFormat(top->outputStreamFormat());
            varispeed->attach(top);
            pitch->setOutputStreamFormat(top->outputStreamFormat());
            pitch->attach(varispeed);
            top = pitch;
            built->varispeed = std::move(varispeed);
            built->pitch = std::move(pitch);
        } else if (kind == Kind::LiveMonitoring) {
            // The playback graph that follows monitoring plays through a varispeed and a
            // pitch unit of this format, clicks its metronome through the bundled kit and
            // reads its tracks ahead into blocks of its own: they are warmed, opened and
            // mapped in meanwhile, not when play is pressed.
            const StreamDescription& format = *top->outputStreamFormat();
            VNVarispeedAudioUnit::prepareAhead(format.channelsPerFrame);
            VNPitchAudioUnit::prepareAhead(format.sampleRate, format.channelsPerFrame);
            if (description.metronomeKit)
                KRMetronomeAudioUnit::prepareAhead(*description.metronomeKit, format);
            uint32_t channels = 0;
            for (const auto& track : description.tracks)
                if (track && (track->type() == KRTrackTypeMono || track->type() == KRTrackTypeStereo))
                    channels += std::clamp(track->format()->channelsPerFrame, 1u, KRSegmentReadCache::kMaxChannels);
            KRSegmentReadCache::prepareAhead(channels);
        }
        // The tail of the real-time graphs: the factory's root, the playback rate and pitch,
        // then the master meter.
        built->meter = std::make_shared<KRMasterVolumeMeterAudioUnit>();
        built->meter->setOutputStreamFormat(top->outputStreamFormat());
        built->meter->attach(top);
    }
    return std::shared_ptr<KRRunningGraph>(new KRRunningGraph(std::move(built)));
}

KRRunningGraph::KRRunningGraph(std::unique_ptr<Built> built)
    : m_built(std::move(built))
    , m_output(m_built->meter ? std::shared_ptr<VNAudioUnit>(m_built->meter) : m_built->root)
{
}

KRRunningGraph::KRRunningGraph(std::shared_ptr<VNAudioUnit> output)
    : m_output(std::move(output))
{
}

KRRunningGraph::~KRRunningGraph() = default;

const KRGraphPlan* KRRunningGraph::plan() const { return m_built ? m_built->plan.get() : nullptr; }

// Setters -------------------------------------------------------------------------------

void KRRunningGraph::applyParameters(const KRGraphDescription& description)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::applyParametersOfSession(description, *graph);
}

void KRRunningGraph::applyBusSoloMute(const KRGraphDescription& description)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::applyBusSoloMuteOfSession(description, *graph);
}

void KRRunningGraph::setRecordingEnabled(bool enabled)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::setRecordingEnabled(enabled, *graph);
}

void KRRunningGraph::setCurrentPosition(double seconds, uint64_t framesAfter)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::setCurrentPosition(seconds, *graph, framesAfter);
}

void KRRunningGraph::readAheadOf(double seconds)
{
    if (const KRGraphPlan* graph = plan())
        for (KRAudioTrackAudioUnit* player : graph->audioTracks)
            player->readAheadOfSeek(seconds);
}

bool KRRunningGraph::waitForReadAhead(double limit) const
{
    const KRGraphPlan* graph = plan();
    if (!graph)
        return true;
    auto ready = [graph] {
        return std::all_of(graph->audioTracks.begin(), graph->audioTracks.end(),
            [](KRAudioTrackAudioUnit* player) { return !player->readCache() || player->readCache()->jumpReadAhead(); });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

void KRRunningGraph::setMasterVolume(float volume)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::setMasterVolume(volume, *graph);
}

void KRRunningGraph::setMetronomeEnabled(bool enabled)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::setMetronomeEnabled(enabled, *graph);
}

void KRRunningGraph::setTempo(float tempo)
{
    if (const KRGraphPlan* graph = plan())
        KRAudioGraphFactory::setTempo(tempo, *graph);
}

void KRRunningGraph::setPlaybackRate(double rate)
{
    if (m_built && m_built->varispeed)
        m_built->varispeed->setRate(float(rate));
}

void KRRunningGraph::setPlaybackCents(float cents)
{
    if (m_built && m_built->pitch)
        m_built->pitch->setParameter(0, cents);
}

void KRRunningGraph::setMeteringEnabled(bool enabled)
{
    if (const KRGraphPlan* graph = plan())
        for (KRBusMixerAudioUnit* mixer : graph->mixers)
            mixer->setMeteringEnabled(enabled);
    if (m_built && m_built->meter)
        m_built->meter->setMeteringEnabled(enabled);
}

// Readers -------------------------------------------------------------------------------

std::vector<KRMeterLevel> KRRunningGraph::meterLevels() const
{
    std::vector<KRMeterLevel> levels;
    if (const KRGraphPlan* graph = plan())
        for (const KRGraphRoute& route : graph->routes)
            if (route.mixer && route.bus)
                levels.push_back({ route.bus, route.channel, route.mixer->postAveragePowerOfTrack(route.input) });
    if (m_built && m_built->meter)
        for (uint32_t channel = 0; channel < 2; ++channel)
            levels.push_back({ nullptr, channel, m_built->meter->postAveragePowerOfTrack(channel) });
    return levels;
}

std::vector<KRMeterTap> KRRunningGraph::meterTaps() const
{
    std::vector<KRMeterTap> taps;
    if (const KRGraphPlan* graph = plan())
        for (const KRGraphRoute& route : graph->routes)
            if (route.mixer && route.bus && route.output)
                taps.push_back({ route.bus, route.mixer, route.input });
    return taps;
}

std::optional<double> KRRunningGraph::position() const
{
    // The automation unit at the top advances the clock every cycle, so a graph that
    // only records (the first take of an empty session) has a position too.
    const KRGraphPlan* graph = plan();
    if (!graph || !graph->clock)
        return std::nullopt;
    return graph->clock->currentPosition();
}

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> KRRunningGraph::liveRecordingSegments(
    const KRSoundTrack& track) const
{
    const KRGraphPlan* graph = plan();
    if (!graph)
        return std::nullopt;
    for (KRRecordingAudioUnit* recorder : graph->recorders())
        if (recorder->track().get() == &track)
            return recorder->recordedSegments();
    return std::nullopt;
}

std::vector<KRRecordedTake> KRRunningGraph::recordedTakes() const
{
    std::vector<KRRecordedTake> takes;
    const KRGraphPlan* graph = plan();
    if (!graph)
        return takes;
    for (KRSoundRecordingAudioUnit* recorder : graph->soundRecorders) {
        KRRecordedTake take;
        take.track = recorder->track();
        take.chunks = recorder->recordedAudioSegments();
        take.sampleRate = recorder->outputStreamFormat()->sampleRate;
        takes.push_back(std::move(take));
    }
    for (KRMusicRecordingAudioUnit* recorder : graph->musicRecorders) {
        KRRecordedTake take;
        take.track = recorder->track();
        take.isMusic = true;
        take.musicSegments = recorder->recordedMusicSegments();
        takes.push_back(std::move(take));
    }
    return takes;
}

uint64_t KRRunningGraph::longestEquivalentCycle() const
{
    const KRGraphPlan* graph = plan();
    return graph && graph->musicTracks.empty() && graph->units.empty() ? kVNMaximumFramesPerSlice : 0;
}

std::vector<std::pair<std::string, std::string>> KRRunningGraph::unplayableContent() const
{
    std::vector<std::pair<std::string, std::string>> found;
    if (const KRGraphPlan* graph = plan())
        for (const auto& [unitName, unit] : graph->units)
            if (std::string content = unit->unplayableContent(); !content.empty())
                found.emplace_back(unitName, std::move(content));
    return found;
}

std::shared_ptr<VNAudioUnit> KRRunningGraph::unitNamed(std::string_view name) const
{
    if (const KRGraphPlan* graph = plan())
        for (const auto& [unitName, unit] : graph->units)
            if (unitName == name)
                return unit->shared_from_this();
    return nullptr;
}
