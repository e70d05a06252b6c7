#include "KRSessionRenderer.h"

#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRModel.h"

KRFactoryRenderGraphSource::KRFactoryRenderGraphSource(KRModel& model)
    : m_registry(model.unitRegistry())
    , m_factory(std::make_unique<KRAudioGraphFactory>())
{
}

KRFactoryRenderGraphSource::~KRFactoryRenderGraphSource() = default;

std::shared_ptr<VNAudioUnit> KRFactoryRenderGraphSource::processingGraphForSession(const KRSoundSession& session)
{
    return m_factory->processingGraphForSession(KRGraphDescription::offline(session, m_registry));
}

void KRFactoryRenderGraphSource::applyParametersOfSession(const KRSoundSession& session, VNAudioUnit* graph)
{
    m_factory->applyParametersOfSession(KRGraphDescription::offline(session, m_registry), graph);
}

void KRFactoryRenderGraphSource::setCurrentPosition(double seconds, VNAudioUnit* graph)
{
    m_factory->setCurrentPosition(seconds, graph);
}

std::shared_ptr<KRRenderGraphSource> KRDefaultRenderGraphSource()
{
    return std::make_shared<KRFactoryRenderGraphSource>(KRModel::sharedModel());
}
