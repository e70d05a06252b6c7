/*
 * Owns a mixer's providers in attach order, links each back to the mixer as its client, and passes
 * the life cycle on to them. attach appends a provider and reports its new index to the subclass.
 * detach removes every entry of a unit and reports each removed index. Both detach and the
 * destructor undo the attach handling and clear the client link.
 */
#include "VNMixingAudioUnit.h"

#include "Log.h"

VNMixingAudioUnit::~VNMixingAudioUnit()
{
    // The subclass's per-input state is gone by now: only the providers are let go.
    for (const auto& provider : m_providers) {
        handleDetachOf(*provider, this);
        provider->setClient(nullptr);
    }
}

bool VNMixingAudioUnit::attach(const std::shared_ptr<VNAudioUnit>& unit)
{
    if (!unit || !acceptsMoreProviders())
        return false;
    std::shared_ptr<VNAudioUnit> attached = handleAttachOf(*unit, this);
    if (!attached)
        return false;
    attached->setClient(this);
    m_providers.push_back(std::move(attached));
    didAttachProvider(m_providers.size() - 1);
    return true;
}

void VNMixingAudioUnit::detach(VNAudioUnit* unit)
{
    if (!unit)
        return;
    // Keeps the unit alive after its last entry is erased, so the detach handling and client reset
    // still reach it.
    std::shared_ptr<VNAudioUnit> keep;
    // Walking down means erasing at i never moves an index still to be visited. Entries at 1 and 3
    // report 3, then 1.
    for (size_t i = m_providers.size(); i-- > 0;) {
        if (m_providers[i].get() != unit)
            continue;
        keep = m_providers[i];
        m_providers.erase(m_providers.begin() + ptrdiff_t(i));
        didDetachProvider(i);
    }
    if (!keep)
        return;
    handleDetachOf(*keep, this);
    keep->setClient(nullptr);
}

bool VNMixingAudioUnit::initializeProviders()
{
    for (auto& provider : m_providers) {
        if (!provider->initialized() && !provider->initialize()) {
            logLine("%s initialization failed", provider->description().c_str());
            return false;
        }
    }
    return true;
}

void VNMixingAudioUnit::uninitializeProviders()
{
    for (auto& provider : m_providers)
        if (provider->initialized())
            provider->uninitialize();
}

bool VNMixingAudioUnit::start()
{
    bool any = false;
    // start() comes first so that every provider starts, even after an earlier one has succeeded.
    for (auto& provider : m_providers)
        any = provider->start() || any;
    m_started = any || m_providers.empty();
    return m_started;
}

void VNMixingAudioUnit::stop()
{
    for (auto& provider : m_providers)
        provider->stop();
    m_started = false;
}
