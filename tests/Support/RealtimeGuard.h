#pragma once

// Test instrument for the real-time rules: while a guard lives on a thread, every
// heap allocation, heap free and blocking mutex or rwlock acquisition made on that
// thread is counted as a violation. Tests put one around `render` (and around anything
// else that runs on the render thread) and expect no violation.
//
// The guard also counts the pages the thread had the kernel read from a file (major
// page faults), and all its page faults: the kernel's counts for the thread (getrusage),
// read when the guard is made and when asked, which cannot be told apart by guard or
// suspension. A page read is no violation by itself: the kernel's count cannot tell a
// segment file's page from the program's own code read back in after memory pressure
// evicted it, which a loaded machine does. A test that holds everything else in memory
// and then renders from a file expects `pagesRead()` to be 0. Minor faults (a page
// mapped in without a read, or memory touched the first time) are counted for tests
// that have touched everything first.
//
// Allocations are seen through the sanitizers' malloc and free hooks, which see
// every allocation of the process, C libraries' included; they exist in the
// sanitized test build only (`seesAllocations()` says whether they are in place).
// Lock acquisitions are seen by interposing the pthread lock calls for the whole
// program as soon as this file is linked in, so it belongs to the test support only.
// A try-lock is not a violation: it never waits.
//
// The first violation of each guard prints a stack trace (sanitized build) so the
// offender can be found.
//
// Guards run on libjack's threads, which it cancels asynchronously: the state and
// the interposers are C (RealtimeGuardState.c), and no method here is noexcept, so
// a cancellation's forced unwind never meets a frame that must terminate.

#include <cstddef>
#include <cstdint>

class RealtimeGuard {
public:
    // Switches the guard on for the calling thread until destruction. Guards nest.
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;

    // Counts since this guard was made, on its thread.
    uint64_t allocations() const;
    uint64_t frees() const;
    uint64_t lockWaits() const;
    // Pages read from files (major faults), and all page faults, minor ones included.
    uint64_t pagesRead() const;
    uint64_t pageFaults() const;
    uint64_t violations() const { return allocations() + frees() + lockWaits(); }

    // Pauses counting on the calling thread while it lives (a test's own bookkeeping
    // inside a guarded scope).
    class Suspension {
    public:
        Suspension();
        ~Suspension();
        Suspension(const Suspension&) = delete;
        Suspension& operator=(const Suspension&) = delete;
    };

    // True when allocations can be seen in this build.
    static bool seesAllocations();
    // True while a guard lives on the calling thread.
    static bool isActive();
    // For waiting primitives of our own that do not go through pthread locks.
    static void noteLockWait();

private:
    uint64_t m_allocationsAtStart;
    uint64_t m_freesAtStart;
    uint64_t m_lockWaitsAtStart;
    uint64_t m_majorFaultsAtStart;
    uint64_t m_minorFaultsAtStart;
    bool m_reportedAtStart;
};
