#include "RealtimeGuard.h"

#include "RealtimeGuardState.h"

#include <sys/resource.h>

// Nothing here may throw or be marked noexcept in a way that leaves a frame the
// unwinder must terminate at: guards run on libjack's threads, which it cancels
// asynchronously. The state and the interposers are C (RealtimeGuardState.c).

namespace {

// The calling thread's page faults so far: major, then minor.
struct Faults {
    uint64_t major = 0;
    uint64_t minor = 0;
};

Faults threadFaults()
{
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return {};
    return { uint64_t(usage.ru_majflt), uint64_t(usage.ru_minflt) };
}

} // namespace

RealtimeGuard::RealtimeGuard()
{
    const Faults faults = threadFaults();
    m_majorFaultsAtStart = faults.major;
    m_minorFaultsAtStart = faults.minor;
    RealtimeGuardThreadState* state = realtimeGuardThreadState();
    m_allocationsAtStart = state->allocations;
    m_freesAtStart = state->frees;
    m_lockWaitsAtStart = state->lockWaits;
    m_reportedAtStart = state->reported;
    state->reported = false;
    ++state->depth;
}

RealtimeGuard::~RealtimeGuard()
{
    RealtimeGuardThreadState* state = realtimeGuardThreadState();
    --state->depth;
    state->reported = m_reportedAtStart;
}

uint64_t RealtimeGuard::allocations() const { return realtimeGuardThreadState()->allocations - m_allocationsAtStart; }
uint64_t RealtimeGuard::frees() const { return realtimeGuardThreadState()->frees - m_freesAtStart; }
uint64_t RealtimeGuard::lockWaits() const { return realtimeGuardThreadState()->lockWaits - m_lockWaitsAtStart; }
uint64_t RealtimeGuard::pagesRead() const { return threadFaults().major - m_majorFaultsAtStart; }
uint64_t RealtimeGuard::pageFaults() const
{
    const Faults faults = threadFaults();
    return faults.major - m_majorFaultsAtStart + faults.minor - m_minorFaultsAtStart;
}

bool RealtimeGuard::seesAllocations() { return realtimeGuardSeesAllocations(); }
bool RealtimeGuard::isActive() { return realtimeGuardThreadState()->depth > 0; }
void RealtimeGuard::noteLockWait() { realtimeGuardNoteLockWait(); }

RealtimeGuard::Suspension::Suspension() { ++realtimeGuardThreadState()->suspended; }
RealtimeGuard::Suspension::~Suspension() { --realtimeGuardThreadState()->suspended; }
