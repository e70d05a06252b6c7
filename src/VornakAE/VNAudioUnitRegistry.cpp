/*
 * Keeps one process-wide map from unit class name to factory, guarded by a single mutex.
 * Registering replaces or adds an entry and unregistering erases one. makeUnit copies the factory
 * while holding the lock and calls it only after the lock is released, so a factory may itself
 * call into the registry without deadlocking.
 */
#include "VNAudioUnitRegistry.h"

#include "Log.h"

VNAudioUnitRegistry& VNAudioUnitRegistry::shared()
{
    // Allocated once and never deleted, so the registry is never destroyed, even while other
    // statics are torn down at exit.
    static VNAudioUnitRegistry* registry = new VNAudioUnitRegistry;
    return *registry;
}

void VNAudioUnitRegistry::registerClass(std::string className, Factory factory)
{
    std::lock_guard lock(m_mutex);
    m_factories.insert_or_assign(std::move(className), std::move(factory));
}

void VNAudioUnitRegistry::unregisterClass(std::string_view className)
{
    std::lock_guard lock(m_mutex);
    // An unknown name leaves the map as it was.
    if (auto it = m_factories.find(className); it != m_factories.end())
        m_factories.erase(it);
}

bool VNAudioUnitRegistry::hasClass(std::string_view className) const
{
    std::lock_guard lock(m_mutex);
    return m_factories.find(className) != m_factories.end();
}

std::vector<std::string> VNAudioUnitRegistry::classNames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    // Names come out in std::map order, sorted lexicographically.
    for (const auto& entry : m_factories)
        names.push_back(entry.first);
    return names;
}

std::shared_ptr<VNAudioUnit> VNAudioUnitRegistry::makeUnit(std::string_view className) const
{
    // The factory is copied under the lock, so an unregisterClass during the call cannot destroy
    // the function while it runs.
    Factory factory;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_factories.find(className); it != m_factories.end())
            factory = it->second;
    }
    if (!factory) {
        logLine("No audio unit class named %.*s", int(className.size()), className.data());
        return nullptr;
    }
    std::shared_ptr<VNAudioUnit> unit = factory();
    if (!unit)
        logLine("Audio unit class %.*s made no unit", int(className.size()), className.data());
    return unit;
}
