#include "KRSessionRenderer.h"

#include "KRAudioGraphFactory.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRRunningGraph.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "Localization.h"
#include "Log.h"
#include "VNAudioUnit.h"

#include <algorithm>

KRFactoryRenderGraphSource::KRFactoryRenderGraphSource(KRModel& model)
    : m_registry(model.unitRegistry())
{
}

KRFactoryRenderGraphSource::~KRFactoryRenderGraphSource() = default;

namespace {

// A graph of the description, initialised and given its parameters; null when none.
std::shared_ptr<KRRunningGraph> builtGraph(const KRGraphDescription& description)
{
    std::shared_ptr<KRRunningGraph> graph = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    if (!graph || !graph->output()->initialize())
        return nullptr;
    graph->applyParameters(description);
    return graph;
}

// Whether the track sends a note to its instrument: a track whose music segments are
// muted or hold no note sounds the same with its kit or without.
bool playsNotes(const KRSoundTrack& track)
{
    return std::any_of(track.segments().begin(), track.segments().end(), [](const auto& segment) {
        const auto* music = dynamic_cast<const KRMusicSegment*>(segment.get());
        return music && !music->muted() && music->notes() && music->notes()->noteCount() > 0;
    });
}

// Whether what `bus` plays reaches the main output through its output or a send, by
// the graph's rule of mute and solo at every step. `steps` bounds a walk that routing
// in a loop (which the graph leaves out) would make endless.
bool reachesOutput(const KRGraphDescription& description, const KRSoundBus& bus, size_t steps)
{
    if (steps == 0 || KRAudioGraphFactory::silences(description, bus))
        return false;
    std::vector<std::string> destinations = bus.sends();
    if (bus.output())
        destinations.push_back(*bus.output());
    return std::any_of(destinations.begin(), destinations.end(), [&](const std::string& name) {
        if (name == KRMainOutputName)
            return true;
        const auto next = std::find_if(
            description.buses.begin(), description.buses.end(), [&](const auto& each) { return each->name() == name; });
        return next != description.buses.end() && reachesOutput(description, **next, steps - 1);
    });
}

// Whether the track is heard in the render: it plays notes and they reach the output.
bool heard(const KRGraphDescription& description, const KRSoundTrack& track)
{
    return playsNotes(track) && reachesOutput(description, track, description.buses.size() + 1);
}

// Why a graph of `session` must not render: what a track's unit cannot read where the
// file would be silent for it, said as the user knows the track.
std::optional<Error> unplayable(
    const KRRunningGraph& graph, const KRSoundSession& session, const KRGraphDescription& description)
{
    const auto& tracks = session.tracks();
    for (const auto& [entry, content] : graph.unplayableContent()) {
        std::string track = entry;
        bool isHeard = true;
        for (size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i]->input() == entry) {
                isHeard = heard(description, *tracks[i]);
                track = tracks[i]->titleTrack().empty()
                    ? formatString("%zu", i + 1)
                    : formatString("%zu (%s)", i + 1, tracks[i]->titleTrack().c_str());
                break;
            }
        if (!isHeard)
            continue;
        const std::string text = formatString(
            localized("Track %s cannot be rendered: %s cannot be read, and the file would be silent where it plays. "
                      "Choose another kit for the track, or delete it.")
                .c_str(),
            track.c_str(), content.c_str());
        return Error::cocoa(734, text);
    }
    return std::nullopt;
}

} // namespace

void KRFactoryRenderGraphSource::prepareForSession(const KRSoundSession& session)
{
    m_graphs.clear();
    m_error.reset();
    KRGraphDescription description = KRGraphDescription::offline(session, m_registry);
    // Graphs split along the timeline share the threads out between them: each mixes on
    // its own thread. A graph that cannot be split (it keeps state from cycle to cycle)
    // is built again with them all for its mix.
    description.renderThreads = m_timelineGraphs > 1 ? 1 : m_renderThreads;
    std::shared_ptr<KRRunningGraph> first = builtGraph(description);
    const bool splits = first && m_timelineGraphs > 1 && first->longestEquivalentCycle() > 0;
    if (first && !splits && description.renderThreads != m_renderThreads) {
        first->output()->uninitialize();
        description.renderThreads = m_renderThreads;
        first = builtGraph(description);
    }
    if (!first)
        return;
    if ((m_error = unplayable(*first, session, description))) {
        first->output()->uninitialize();
        return;
    }
    m_graphs.push_back(std::move(first));
    while (splits && m_graphs.size() < m_timelineGraphs) {
        std::shared_ptr<KRRunningGraph> graph = builtGraph(description);
        if (!graph) { // the render goes on the first graph alone
            for (size_t i = 1; i < m_graphs.size(); ++i)
                m_graphs[i]->output()->uninitialize();
            m_graphs.resize(1);
            return;
        }
        m_graphs.push_back(std::move(graph));
    }
}

std::shared_ptr<VNAudioUnit> KRFactoryRenderGraphSource::processingGraph()
{
    return m_graphs.empty() ? nullptr : m_graphs.front()->output();
}

void KRFactoryRenderGraphSource::setCurrentPosition(double seconds, VNAudioUnit*)
{
    if (!m_graphs.empty())
        m_graphs.front()->setCurrentPosition(seconds);
}

uint64_t KRFactoryRenderGraphSource::cycleFrames() const
{
    return m_graphs.empty() ? 0 : m_graphs.front()->longestEquivalentCycle();
}

std::vector<std::shared_ptr<VNAudioUnit>> KRFactoryRenderGraphSource::timelineGraphs()
{
    std::vector<std::shared_ptr<VNAudioUnit>> roots;
    if (m_graphs.size() > 1)
        for (const auto& graph : m_graphs)
            roots.push_back(graph->output());
    return roots;
}

void KRFactoryRenderGraphSource::setTimelinePosition(size_t index, double seconds, uint64_t framesAfter)
{
    if (index < m_graphs.size())
        m_graphs[index]->setCurrentPosition(seconds, framesAfter);
}
