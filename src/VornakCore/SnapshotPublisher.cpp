#include "SnapshotPublisher.h"

#include <algorithm>

namespace {

// Every live publisher, for the main-loop timer. Touched by control threads only
// (publishers are made and dropped on the main thread or a loading queue).
std::mutex& registryLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<SnapshotPublisherBase*>& registry()
{
    static std::vector<SnapshotPublisherBase*> publishers;
    return publishers;
}

} // namespace

SnapshotPublisherBase::SnapshotPublisherBase()
{
    std::lock_guard lock(registryLock());
    registry().push_back(this);
}

SnapshotPublisherBase::~SnapshotPublisherBase() { leaveRegistry(); }

void SnapshotPublisherBase::leaveRegistry()
{
    std::lock_guard lock(registryLock());
    if (!m_registered)
        return;
    m_registered = false;
    auto& publishers = registry();
    publishers.erase(std::remove(publishers.begin(), publishers.end(), this), publishers.end());
}

void collectRetiredSnapshots()
{
    std::lock_guard lock(registryLock());
    for (auto* publisher : registry())
        publisher->collectRetired();
}
