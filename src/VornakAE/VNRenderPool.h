#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Threads that render the independent parts of one cycle beside the thread that renders
// it (an offline render: an export, a bounce). `run` hands out the parts of a cycle,
// by index, to as many of the pool's threads as the caller asks for and to the calling
// thread, which also works, and returns once every part returned. A thread is woken
// only when asked for; between runs it waits a moment for the next one (the parts of
// one cycle follow each other within microseconds), then sleeps, so that threads a
// render does not use cost it nothing.
//
// Never for a device's real-time thread: a run waits for the slowest part.
//
// Threads: construction, destruction and `run` on one thread, the render thread of the
// graph it serves; the parts on any of the pool's threads. `run` allocates nothing and
// takes no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class VNRenderPool {
public:
    // `threads` in all, the caller of `run` included (at least 1: no thread of its own).
    explicit VNRenderPool(unsigned threads);
    ~VNRenderPool();
    VNRenderPool(const VNRenderPool&) = delete;
    VNRenderPool& operator=(const VNRenderPool&) = delete;

    unsigned threads() const { return unsigned(m_workers.size()) + 1; }

    // Calls part(context, i) once for every i in [0, count) and returns when all have
    // returned, with at most `helpers` of the pool's threads beside the caller. A run of
    // more than kMaxParts parts runs on the calling thread alone.
    static constexpr uint32_t kMaxParts = 0xFFFF;
    void run(uint32_t count, void (*part)(void* context, uint32_t index), void* context,
        unsigned helpers = UINT32_MAX) noexcept;

    // The threads an offline render uses: TESSARO2_RENDER_THREADS when set (1 to 64),
    // else the processors this process may run on.
    static unsigned defaultThreads();

private:
    // One pool thread's wake-up, on a cache line of its own.
    struct alignas(64) Worker {
        std::atomic<uint32_t> wake { 0 }; // bumped by the caller for each run it joins
        std::atomic<bool> sleeping { false };
        std::thread thread;
    };
    void workerLoop(Worker& worker) noexcept;
    // Claims and does parts of run `generation` until none is left.
    void work(uint32_t generation) noexcept;

    // The run under way: its generation (high 32 bits), its part count (next 16) and the
    // next part to claim (low 16), in one word so that a claim is one compare-and-swap.
    std::atomic<uint64_t> m_claims { 0 };
    std::atomic<uint32_t> m_done { 0 };
    std::atomic<bool> m_stopping { false };
    uint32_t m_generation = 0; // the caller's
    void (*m_part)(void*, uint32_t) = nullptr;
    void* m_context = nullptr;
    std::vector<std::unique_ptr<Worker>> m_workers;
};
