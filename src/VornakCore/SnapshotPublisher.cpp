#include "SnapshotPublisher.h"

#include "MainRunLoop.h"

#include <algorithm>

namespace {

// Every live publisher, for the main-loop timer. Touched by control threads only
// (publishers are made and dropped on the main thread or a loading queue). Never
// destroyed: a publisher may be dropped on a worker (a render's session) while the
// process exits and static destructors run.
std::mutex& registryLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<SnapshotPublisherBase*>& registry()
{
    static auto* publishers = new std::vector<SnapshotPublisherBase*>;
    return *publishers;
}

} // namespace

void SnapshotPublisherBase::joinRegistry()
{
    std::lock_guard lock(registryLock());
    if (m_registered)
        return;
    m_registered = true;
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

size_t SnapshotPublisherBase::collectRetired()
{
    std::vector<Doomed> doomed;
    const size_t left = takeRetired(doomed);
    destroy(doomed);
    return left;
}

void SnapshotPublisherBase::destroy(std::vector<Doomed>& doomed)
{
    for (const Doomed& item : doomed)
        item.destroy(item.snapshot);
    doomed.clear();
}

size_t collectRetiredSnapshots()
{
    std::vector<SnapshotPublisherBase::Doomed> doomed;
    size_t left = 0;
    {
        std::lock_guard lock(registryLock());
        for (auto* publisher : registry())
            left += publisher->takeRetired(doomed);
    }
    // Outside the lock: a freed snapshot may drop the last reference to a publisher,
    // whose destructor leaves the registry.
    SnapshotPublisherBase::destroy(doomed);
    return left;
}

void SnapshotPublisherBase::requestCollection()
{
    // One collection timer at a time; it runs while anything retired is left.
    MainRunLoop::main().dispatchAsync([] {
        static std::weak_ptr<Timer> collecting; // main thread only
        if (auto timer = collecting.lock(); timer && timer->isValid())
            return;
        collecting = MainRunLoop::main().scheduleTimer(DisplayLink::kFrameDuration, true, [](Timer& timer) {
            if (collectRetiredSnapshots() == 0)
                timer.invalidate();
        });
    });
}
