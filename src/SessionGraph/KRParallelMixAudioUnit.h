#pragma once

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
// Offline only: a device's real-time thread never waits for other threads.
//
// Threads: the life cycle on the control thread (the pool lives from start to stop);
// render on the render's thread.

#include "KRGraphPlan.h"
#include "VNAudioUnit.h"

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

private:
    struct Job {
        std::vector<std::pair<VNMixerAudioUnit*, size_t>> inputs; // in the graph's order
    };
    static void runJob(void* self, uint32_t index) noexcept;
    static void sumPart(void* self, uint32_t index) noexcept;
    void planJobs();

    std::shared_ptr<const KRGraphPlan> m_plan;
    unsigned m_threads;
    std::vector<std::vector<Job>> m_steps; // the jobs of each step; a step starts when the last ends
    std::unique_ptr<VNRenderPool> m_pool;
    // Render thread, for the step under way.
    const std::vector<Job>* m_step = nullptr;
    uint64_t m_frames = 0;
    const AudioTimeStamp* m_timestamp = nullptr;
    uint32_t m_flags = 0;
};
