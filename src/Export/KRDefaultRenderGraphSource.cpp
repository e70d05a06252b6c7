#include "KRSessionRenderer.h"

#include "KRModel.h"
#include "KRRunningGraph.h"

KRFactoryRenderGraphSource::KRFactoryRenderGraphSource(KRModel& model)
    : m_registry(model.unitRegistry())
{
}

KRFactoryRenderGraphSource::~KRFactoryRenderGraphSource() = default;

std::shared_ptr<VNAudioUnit> KRFactoryRenderGraphSource::processingGraphForSession(const KRSoundSession& session)
{
    m_graph = KRRunningGraph::build(KRGraphDescription::offline(session, m_registry), KRRunningGraph::Kind::Offline);
    return m_graph ? m_graph->output() : nullptr;
}

void KRFactoryRenderGraphSource::applyParametersOfSession(const KRSoundSession& session, VNAudioUnit*)
{
    if (m_graph)
        m_graph->applyParameters(KRGraphDescription::offline(session, m_registry));
}

void KRFactoryRenderGraphSource::setCurrentPosition(double seconds, VNAudioUnit*)
{
    if (m_graph)
        m_graph->setCurrentPosition(seconds);
}

std::shared_ptr<KRRenderGraphSource> KRDefaultRenderGraphSource()
{
    return std::make_shared<KRFactoryRenderGraphSource>(KRModel::sharedModel());
}
