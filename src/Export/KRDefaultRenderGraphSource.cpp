#include "KRSessionRenderer.h"

#include "KRModel.h"
#include "KRRunningGraph.h"
#include "VNAudioUnit.h"

KRFactoryRenderGraphSource::KRFactoryRenderGraphSource(KRModel& model)
    : m_registry(model.unitRegistry())
{
}

KRFactoryRenderGraphSource::~KRFactoryRenderGraphSource() = default;

void KRFactoryRenderGraphSource::prepareForSession(const KRSoundSession& session)
{
    KRGraphDescription description = KRGraphDescription::offline(session, m_registry);
    description.renderThreads = m_renderThreads;
    m_graph = KRRunningGraph::build(description, KRRunningGraph::Kind::Offline);
    if (!m_graph)
        return;
    if (!m_graph->output()->initialize()) {
        m_graph.reset();
        return;
    }
    m_graph->applyParameters(description);
}

std::shared_ptr<VNAudioUnit> KRFactoryRenderGraphSource::processingGraph()
{
    return m_graph ? m_graph->output() : nullptr;
}

void KRFactoryRenderGraphSource::setCurrentPosition(double seconds, VNAudioUnit*)
{
    if (m_graph)
        m_graph->setCurrentPosition(seconds);
}

uint64_t KRFactoryRenderGraphSource::cycleFrames() const { return m_graph ? m_graph->longestEquivalentCycle() : 0; }

std::shared_ptr<KRRenderGraphSource> KRDefaultRenderGraphSource()
{
    return std::make_shared<KRFactoryRenderGraphSource>(KRModel::sharedModel());
}
