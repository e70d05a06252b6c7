/*
 * Counts, per thread, the heap allocations, frees and blocking pthread lock calls made while a
 * guard is active there and not suspended. A constructor resolves the next definitions of the
 * three interposed lock calls and, in a sanitized build, installs the malloc and free hooks. Every
 * hook and interposer goes through counting() and then reportFirstViolation(). Counters live in
 * thread-local state; the resolved pointers and the hooks flag are process-wide and read and
 * written atomically.
 */
#define _GNU_SOURCE
#include "RealtimeGuardState.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REALTIME_GUARD_HAS_SANITIZER_HOOKS 1
#endif
#endif
#if !defined(REALTIME_GUARD_HAS_SANITIZER_HOOKS) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
/* Used when __has_feature did not settle it: the predefined sanitizer macros give the same answer. */
#define REALTIME_GUARD_HAS_SANITIZER_HOOKS 1
#endif

#ifdef REALTIME_GUARD_HAS_SANITIZER_HOOKS
#include <sanitizer/common_interface_defs.h>
int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));
#endif

/* In the static TLS block: reading it from inside the allocator's hooks never
 * allocates. */
static __thread struct RealtimeGuardThreadState t_state __attribute__((tls_model("initial-exec")));

struct RealtimeGuardThreadState* realtimeGuardThreadState(void) { return &t_state; }

/* Nested guards share one state: with depth 2 and suspended 1, nothing is counted. */
static bool counting(void) { return t_state.depth > 0 && t_state.suspended == 0; }

static void reportFirstViolation(void)
{
    if (t_state.reported)
        return;
    /* Set before printing, so a violation while the trace is printed cannot start a second report. */
    t_state.reported = true;
#ifdef REALTIME_GUARD_HAS_SANITIZER_HOOKS
    /* Whatever writing and tracing allocate or lock is not the guarded code's doing, so counting
       pauses around it. */
    ++t_state.suspended;
    static const char heading[] = "Real-time violation inside a RealtimeGuard:\n";
    /* The size minus one leaves out the terminating NUL. */
    ssize_t written = write(STDERR_FILENO, heading, sizeof heading - 1);
    (void)written;
    __sanitizer_print_stack_trace();
    --t_state.suspended;
#endif
}

void realtimeGuardNoteLockWait(void)
{
    if (!counting())
        return;
    ++t_state.lockWaits;
    reportFirstViolation();
}

/* Written once by the constructor with release order; read with acquire order. */
static bool s_hooksInstalled;

#ifdef REALTIME_GUARD_HAS_SANITIZER_HOOKS
static void onMalloc(const volatile void* pointer, size_t size)
{
    (void)pointer;
    (void)size;
    /* The hooks see every allocation of the process, so only threads where a guard is counting are
       charged. */
    if (!counting())
        return;
    ++t_state.allocations;
    reportFirstViolation();
}

static void onFree(const volatile void* pointer)
{
    (void)pointer;
    if (!counting())
        return;
    ++t_state.frees;
    reportFirstViolation();
}
#endif

bool realtimeGuardSeesAllocations(void) { return __atomic_load_n(&s_hooksInstalled, __ATOMIC_ACQUIRE); }

/* The lock calls are interposed for the program that links this file: the
 * executable's definitions take precedence over every library's. Each forwards to
 * the next definition in lookup order (a sanitizer's interceptor, else libc's),
 * looked up when the program starts, or on first use by a constructor that runs
 * before this one. */
typedef int (*MutexCall)(pthread_mutex_t*);
typedef int (*RwlockCall)(pthread_rwlock_t*);
static MutexCall s_mutexLock;
static RwlockCall s_rdlock;
static RwlockCall s_wrlock;

/* Resolves on first use if the constructor has not run yet; two threads racing here store the same
   pointer. */
static void* next(void** slot, const char* name)
{
    void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!found) {
        found = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, found, __ATOMIC_RELEASE);
    }
    return found;
}

__attribute__((constructor)) static void realtimeGuardStart(void)
{
    next((void**)&s_mutexLock, "pthread_mutex_lock");
    next((void**)&s_rdlock, "pthread_rwlock_rdlock");
    next((void**)&s_wrlock, "pthread_rwlock_wrlock");
#ifdef REALTIME_GUARD_HAS_SANITIZER_HOOKS
    /* The sanitizer's install call returns nonzero when the hooks took. */
    __atomic_store_n(
        &s_hooksInstalled, __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0, __ATOMIC_RELEASE);
#endif
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    /* Each call is counted whether or not it would block, and before the real lock runs, so a call
       that blocks or is cancelled there is already counted. */
    MutexCall call = (MutexCall)next((void**)&s_mutexLock, "pthread_mutex_lock");
    realtimeGuardNoteLockWait();
    return call(mutex);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock)
{
    RwlockCall call = (RwlockCall)next((void**)&s_rdlock, "pthread_rwlock_rdlock");
    realtimeGuardNoteLockWait();
    return call(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    RwlockCall call = (RwlockCall)next((void**)&s_wrlock, "pthread_rwlock_wrlock");
    realtimeGuardNoteLockWait();
    return call(lock);
}
