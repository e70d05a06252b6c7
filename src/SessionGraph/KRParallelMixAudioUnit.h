#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Between an offline graph's root and its master mixer: renders each cycle's tracks and
// buses on several threads. Every track or bus whose inputs are done renders its chain
// as one job of a render pool (VNRenderPool), pulling each mixer input it feeds, output
// and sends, in the graph's order, into that input's share (the mixers mix their inputs
// apart, VNMixerAudioUnit::setMixesInputsApart); the tracks first, then the buses fed
// only by them, and so on. The master mixer's inputs' shares are then added in order,
// every thread adding them over frames of its own (VNMixerAudioUnit::sumShares), as each
// bus mixer did for its own within its bus's job, and the master, pulled on the render's
// own thread, hands out the sum. So the output is the single-threaded render's to the
// bit, whatever the thread count.
//
// A job owns everything it pulls: a track's or bus's chain (its units, its demux
// serving its output and sends), the gains of its routes and their mixer inputs. A music
// track without an instrument of its own sends its notes down the graph, where another
// job's units could take them; a graph holding one, or whose mixers are not stereo,
// renders on one thread.
//
// A thread is worth its waking only for enough work: each step's jobs, and the sum, time
// themselves, and every few cycles each is given as many of the pool's threads as its
// work per cycle keeps busy for long enough (kWorkPerThread: the least a cycle took, so
// that a thread put off by a busy machine does not count), none where it is less (most
// often a few tracks and an effect on a bus: their mix is done sooner on one thread than
// other threads are woken for it). A graph that gives no step a thread renders as it
// would on one thread alone, its mixers mixing straight into their outputs, and is
// measured again now and then. The first cycles are measured, on one thread.
//
// Offline only: a device's real-time thread never waits for other threads.
//
// Threads: the life cycle on the control thread (the pool lives from start to stop);
// render on the render's thread.

#include "KRGraphPlan.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class VNMixerAudioUnit;
class VNRenderPool;

class KRParallelMixAudioUnit : public VNAudioUnit {
public:
    KRParallelMixAudioUnit(std::shared_ptr<const KRGraphPlan> plan, unsigned threads);
    ~KRParallelMixAudioUnit() override;

    // Sets the graph's mixers to mix apart and plans the jobs, then initialises the graph.
    bool initialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // The jobs of each step of a cycle (tests): none when the graph renders on one thread.
    std::vector<size_t> jobsPerStep() const;
    // Render thread, between cycles (tests): the threads each step, then the sum, runs
    // on now, the render's own included.
    std::vector<unsigned> threadsPerStep() const;

    // The work of a step per cycle that keeps a thread busy long enough to be worth
    // waking it: several times what waking one and handing it work costs.
    static constexpr int64_t kWorkPerThreadNanoseconds = 60'000;
    // Tests: another such amount for units started from now on; 0 gives every step every
    // thread it can use from the first cycle.
    static void setWorkPerThread(int64_t nanoseconds);
    // How many cycles the work is measured over before the threads are shared out again,
    // and how many a graph that gave no step a thread renders before it is measured again.
    static constexpr uint32_t kCyclesPerMeasure = 16;
    static constexpr uint32_t kCyclesAlone = 256;

private:
    struct Job {
        std::vector<std::pair<VNMixerAudioUnit*, size_t>> inputs; // in the graph's order
    };
    // What a step (the sum last) took in the cycle under way, every thread's time added,
    // the least a cycle measured took, and the pool's threads it runs with beside the
    // render's own.
    struct alignas(64) Load {
        std::atomic<int64_t> nanoseconds { 0 };
        int64_t least = INT64_MAX;
        unsigned helpers = 0;
    };
    static void runJob(void* self, uint32_t index) noexcept;
    static void sumPart(void* self, uint32_t index) noexcept;
    void planJobs();
    // Render thread: after every cycle measured, the least each step took; after
    // kCyclesPerMeasure of them, the threads shared out.
    void measureCycle() noexcept;
    void shareThreads() noexcept;
    // Render thread, between cycles: the mixers mix apart (the steps' jobs prepare their
    // inputs) or alone.
    void mixApart(bool apart) noexcept;

    std::shared_ptr<const KRGraphPlan> m_plan;
    unsigned m_threads;
    std::vector<std::vector<Job>> m_steps; // the jobs of each step; a step starts when the last ends
    std::unique_ptr<Load[]> m_loads; // one per step, then the sum's
    std::unique_ptr<VNRenderPool> m_pool;
    // Render thread, for the step under way.
    const std::vector<Job>* m_step = nullptr;
    Load* m_load = nullptr;
    uint64_t m_frames = 0;
    const AudioTimeStamp* m_timestamp = nullptr;
    uint32_t m_flags = 0;
    uint32_t m_sumParts = 1;
    uint32_t m_cyclesMeasured = 0;
    uint32_t m_cyclesAlone = 0; // while no step has a thread: rendered as on one thread
    bool m_alone = false;
    int64_t m_workPerThread = kWorkPerThreadNanoseconds;
};
