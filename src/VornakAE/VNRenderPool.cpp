#include "VNRenderPool.h"

#include "ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr uint64_t kGenerationShift = 32;
constexpr uint64_t kCountShift = 16;
constexpr uint64_t kIndexMask = 0xFFFF;
// How long a thread that joined a run waits for the next before it sleeps: the parts of
// one cycle follow each other within microseconds, the next cycle's after work that
// runs on the render's own thread alone, which a waiting thread would only slow.
constexpr auto kSpin = std::chrono::microseconds(20);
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
        m_workers.push_back(std::make_unique<Worker>());
    for (auto& worker : m_workers)
        worker->thread = std::thread([this, &worker = *worker] {
            nameCurrentThread("VNRenderPool");
            workerLoop(worker);
        });
}

VNRenderPool::~VNRenderPool()
{
    m_stopping.store(true);
    for (auto& worker : m_workers) {
        worker->wake.fetch_add(1);
        worker->wake.notify_one();
    }
    for (auto& worker : m_workers)
        worker->thread.join();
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

void VNRenderPool::run(uint32_t count, void (*part)(void*, uint32_t), void* context, unsigned helpers) noexcept
{
    if (count == 0)
        return;
    helpers = std::min<unsigned>({ helpers, unsigned(m_workers.size()), count - 1 });
    if (helpers == 0 || count > kMaxParts) {
        for (uint32_t i = 0; i < count; ++i)
            part(context, i);
        return;
    }
    m_part = part;
    m_context = context;
    m_done.store(0, std::memory_order_relaxed);
    ++m_generation;
    m_claims.store((uint64_t(m_generation) << kGenerationShift) | (uint64_t(count) << kCountShift));
    // A thread sets its sleeping mark before it looks at its wake-up a last time and
    // sleeps, and the wake-up is bumped before the mark is read: either the thread sees
    // the run, or this sees it asleep and wakes it.
    for (unsigned i = 0; i < helpers; ++i) {
        Worker& worker = *m_workers[i];
        worker.wake.fetch_add(1);
        if (worker.sleeping.load())
            worker.wake.notify_one();
    }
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

void VNRenderPool::workerLoop(Worker& worker) noexcept
{
    uint32_t seen = 0;
    for (;;) {
        uint32_t wake = worker.wake.load(std::memory_order_acquire);
        if (wake == seen) {
            const auto begin = std::chrono::steady_clock::now();
            for (unsigned spins = 1; wake == seen; ++spins) {
                if (spins % 64 == 0 && std::chrono::steady_clock::now() - begin >= kSpin)
                    break;
                spinPause();
                wake = worker.wake.load(std::memory_order_acquire);
            }
            if (wake == seen) {
                worker.sleeping.store(true);
                if (worker.wake.load() == seen)
                    worker.wake.wait(seen);
                worker.sleeping.store(false);
                continue;
            }
        }
        seen = wake;
        if (m_stopping.load())
            return;
        work(generationOf(m_claims.load(std::memory_order_acquire)));
    }
}
