#include "VNRenderPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr uint64_t kGenerationShift = 32;
constexpr uint64_t kCountShift = 16;
constexpr uint64_t kIndexMask = 0xFFFF;
// How long an idle thread waits for the next run before it sleeps: many cycles of an
// offline render, so that a render's threads do not sleep between its cycles.
constexpr auto kSpin = std::chrono::microseconds(200);
// The first of it in place (about what the render's own thread does between two runs),
// the rest yielding the processor at each look.
constexpr auto kSpinInPlace = std::chrono::microseconds(30);
// How many pauses the caller spins for the last parts before it yields (tens of
// microseconds, about as long as a part of a long cycle): a part still running is most
// often about to end, but on a busy machine the thread running it may be waiting for
// this processor.
constexpr unsigned kCallerSpins = 2048;

uint32_t generationOf(uint64_t claims) { return uint32_t(claims >> kGenerationShift); }
uint32_t countOf(uint64_t claims) { return uint32_t((claims >> kCountShift) & kIndexMask); }
uint32_t indexOf(uint64_t claims) { return uint32_t(claims & kIndexMask); }

inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

VNRenderPool::VNRenderPool(unsigned threads)
{
    for (unsigned i = 1; i < threads; ++i)
        m_workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "VNRenderPool");
            workerLoop();
        });
}

VNRenderPool::~VNRenderPool()
{
    m_stopping.store(true);
    m_claims.store(uint64_t(m_generation + 1) << kGenerationShift);
    m_wake.fetch_add(1);
    m_wake.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

unsigned VNRenderPool::defaultThreads()
{
    if (const char* text = std::getenv("TESSARO2_RENDER_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == 0 && value >= 1 && value <= 64)
            return unsigned(value);
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void VNRenderPool::run(uint32_t count, void (*part)(void*, uint32_t), void* context) noexcept
{
    if (count == 0)
        return;
    if (m_workers.empty() || count == 1 || count > kMaxParts) {
        for (uint32_t i = 0; i < count; ++i)
            part(context, i);
        return;
    }
    m_part = part;
    m_context = context;
    m_done.store(0, std::memory_order_relaxed);
    ++m_generation;
    m_claims.store((uint64_t(m_generation) << kGenerationShift) | (uint64_t(count) << kCountShift));
    m_wake.fetch_add(1);
    if (m_sleepers.load() > 0)
        m_wake.notify_all();
    work(m_generation);
    for (unsigned spins = 0; m_done.load(std::memory_order_acquire) != count; ++spins) {
        if (spins < kCallerSpins)
            spinPause();
        else
            sched_yield(); // a thread inside a part may be waiting for this processor
    }
}

void VNRenderPool::work(uint32_t generation) noexcept
{
    uint64_t claims = m_claims.load(std::memory_order_acquire);
    for (;;) {
        if (generationOf(claims) != generation || indexOf(claims) >= countOf(claims))
            return;
        // A claim that succeeds belongs to a run still under way (its part is not done),
        // so the part and context read below are that run's.
        if (!m_claims.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel))
            continue;
        m_part(m_context, indexOf(claims));
        m_done.fetch_add(1, std::memory_order_release);
        claims = m_claims.load(std::memory_order_acquire);
    }
}

void VNRenderPool::workerLoop() noexcept
{
    uint32_t seen = 0;
    for (;;) {
        uint64_t claims = m_claims.load(std::memory_order_acquire);
        if (generationOf(claims) == seen) {
            // The next run follows within microseconds while a render goes on: first
            // spinning in place, then yielding, so that on a machine busy with other work
            // the thread that renders the cycle's own share gets the processor first.
            const auto begin = std::chrono::steady_clock::now();
            for (unsigned spins = 1; generationOf(claims) == seen; ++spins) {
                if (spins % 64 == 0) {
                    const auto waited = std::chrono::steady_clock::now() - begin;
                    if (waited >= kSpin)
                        break;
                    if (waited >= kSpinInPlace)
                        sched_yield();
                }
                spinPause();
                claims = m_claims.load(std::memory_order_acquire);
            }
            if (generationOf(claims) == seen) {
                // The caller bumps m_wake after each new run and looks at m_sleepers
                // after that, so either it sees this thread asleep or this thread sees
                // the run.
                const uint32_t wake = m_wake.load();
                m_sleepers.fetch_add(1);
                if (generationOf(m_claims.load()) == seen)
                    m_wake.wait(wake);
                m_sleepers.fetch_sub(1);
                continue;
            }
        }
        if (m_stopping.load())
            return;
        seen = generationOf(claims);
        work(seen);
    }
}
