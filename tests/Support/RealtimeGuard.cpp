#include "RealtimeGuard.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REALTIME_GUARD_HAS_SANITIZER_HOOKS 1
#include <sanitizer/common_interface_defs.h>
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));
#else
#define REALTIME_GUARD_HAS_SANITIZER_HOOKS 0
#endif

namespace {

// Plain thread-locals in the static TLS block: touching them never allocates, which
// matters because they are read from inside the allocator's hooks.
struct ThreadState {
    uint32_t depth;
    bool reported; // this guard printed its stack trace already
    uint32_t suspended; // printing a trace or suspended: not the guarded code's doing
    uint64_t allocations;
    uint64_t frees;
    uint64_t lockWaits;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state {};

void reportFirstViolation()
{
    if (t_state.reported)
        return;
    t_state.reported = true;
#if REALTIME_GUARD_HAS_SANITIZER_HOOKS
    ++t_state.suspended;
    static const char kHeading[] = "Real-time violation inside a RealtimeGuard:\n";
    [[maybe_unused]] auto written = write(STDERR_FILENO, kHeading, sizeof kHeading - 1);
    __sanitizer_print_stack_trace();
    --t_state.suspended;
#endif
}

bool counting() { return t_state.depth > 0 && t_state.suspended == 0; }

#if REALTIME_GUARD_HAS_SANITIZER_HOOKS
void onMalloc(const volatile void*, size_t)
{
    if (!counting())
        return;
    ++t_state.allocations;
    reportFirstViolation();
}

void onFree(const volatile void*)
{
    if (!counting())
        return;
    ++t_state.frees;
    reportFirstViolation();
}

bool installHooks() { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }
#endif

bool hooksInstalled()
{
#if REALTIME_GUARD_HAS_SANITIZER_HOOKS
    static const bool installed = installHooks();
    return installed;
#else
    return false;
#endif
}

void noteWait()
{
    if (!counting())
        return;
    ++t_state.lockWaits;
    reportFirstViolation();
}

} // namespace

// The lock calls are interposed for the program that links this file: the
// executable's definitions take precedence over every library's. Each forwards to
// the next definition in lookup order (a sanitizer's interceptor, else libc's),
// found once; the lookup itself takes no pthread lock.
namespace {

template <typename Function> Function* nextDefinition(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    static auto* const next = nextDefinition<int(pthread_mutex_t*)>("pthread_mutex_lock");
    noteWait();
    return next(mutex);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept
{
    static auto* const next = nextDefinition<int(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    noteWait();
    return next(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept
{
    static auto* const next = nextDefinition<int(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    noteWait();
    return next(lock);
}
}

RealtimeGuard::RealtimeGuard() noexcept
{
    hooksInstalled();
    m_allocationsAtStart = t_state.allocations;
    m_freesAtStart = t_state.frees;
    m_lockWaitsAtStart = t_state.lockWaits;
    m_reportedAtStart = t_state.reported;
    t_state.reported = false;
    ++t_state.depth;
}

RealtimeGuard::~RealtimeGuard()
{
    --t_state.depth;
    t_state.reported = m_reportedAtStart;
}

uint64_t RealtimeGuard::allocations() const noexcept { return t_state.allocations - m_allocationsAtStart; }
uint64_t RealtimeGuard::frees() const noexcept { return t_state.frees - m_freesAtStart; }
uint64_t RealtimeGuard::lockWaits() const noexcept { return t_state.lockWaits - m_lockWaitsAtStart; }

bool RealtimeGuard::seesAllocations() noexcept { return hooksInstalled(); }
bool RealtimeGuard::isActive() noexcept { return t_state.depth > 0; }
void RealtimeGuard::noteLockWait() noexcept { noteWait(); }

RealtimeGuard::Suspension::Suspension() noexcept { ++t_state.suspended; }
RealtimeGuard::Suspension::~Suspension() { --t_state.suspended; }
