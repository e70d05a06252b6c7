#include "RealtimeGuard.h"

#include "RealtimeGuardState.h"

// Nothing here may throw or be marked noexcept in a way that leaves a frame the
// unwinder must terminate at: guards run on libjack's threads, which it cancels
// asynchronously. The state and the interposers are C (RealtimeGuardState.c).

RealtimeGuard::RealtimeGuard()
{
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

bool RealtimeGuard::seesAllocations() { return realtimeGuardSeesAllocations(); }
bool RealtimeGuard::isActive() { return realtimeGuardThreadState()->depth > 0; }
void RealtimeGuard::noteLockWait() { realtimeGuardNoteLockWait(); }

RealtimeGuard::Suspension::Suspension() { ++realtimeGuardThreadState()->suspended; }
RealtimeGuard::Suspension::~Suspension() { --realtimeGuardThreadState()->suspended; }
