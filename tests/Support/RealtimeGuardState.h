#pragma once

/* The real-time guard's per-thread state and its interposers, written in C: libjack
 * cancels its threads asynchronously, and a forced unwind that meets a C++ frame
 * which may not throw (a noexcept interposer, say) ends the program. C frames carry
 * no such rule, so a thread cancelled while blocked in a guarded lock call simply
 * goes. RealtimeGuard.h is the interface tests use. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define REALTIME_GUARD_NOEXCEPT noexcept
extern "C" {
#else
#define REALTIME_GUARD_NOEXCEPT
#endif

struct RealtimeGuardThreadState {
    uint32_t depth; /* guards alive on this thread */
    bool reported; /* the innermost guard printed its stack trace already */
    uint32_t suspended; /* printing a trace or suspended: not the guarded code's doing */
    uint64_t allocations;
    uint64_t frees;
    uint64_t lockWaits;
};

/* The calling thread's state; touching it never allocates. */
struct RealtimeGuardThreadState* realtimeGuardThreadState(void) REALTIME_GUARD_NOEXCEPT;
/* Counts a lock wait on the calling thread when a guard is counting there. */
void realtimeGuardNoteLockWait(void) REALTIME_GUARD_NOEXCEPT;
/* Whether the sanitizer's allocation hooks are in place. */
bool realtimeGuardSeesAllocations(void) REALTIME_GUARD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
