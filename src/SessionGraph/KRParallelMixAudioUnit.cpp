/*
 * Spreads an offline render cycle over a VNRenderPool. At initialize, planJobs groups the plan's
 * routes by the bus that feeds them into jobs and sorts the jobs into steps by dependency depth.
 * Each cycle, render runs every step's jobs on the pool, each job through runJob and prepareInput,
 * then has the master sum its shares in frame slices through sumPart, and finally pulls the
 * provider on its own thread. Both callbacks add their elapsed time to the current step's Load.
 * measureCycle keeps the least time each step took, and every kCyclesPerMeasure measured cycles
 * shareThreads turns those times into helper counts. When no step gets a helper, the mixers mix
 * directly for kCyclesAlone cycles before they are measured again.
 */
#include "KRParallelMixAudioUnit.h"

#include "KRBusDemuxAudioUnit.h"
#include "KRBusMixerAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMusicTrackAudioUnit.h"
#include "VNRenderPool.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

namespace {

// This process-wide value is copied by each unit at start, so setWorkPerThread affects only units
// started after it.
std::atomic<int64_t> g_workPerThread { KRParallelMixAudioUnit::kWorkPerThreadNanoseconds };

// A steady clock is used so that wall-clock changes cannot distort the measured times.
int64_t nanosecondsNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

KRParallelMixAudioUnit::KRParallelMixAudioUnit(std::shared_ptr<const KRGraphPlan> plan, unsigned threads)
    : m_plan(std::move(plan))
    , m_threads(threads)
{
}

KRParallelMixAudioUnit::~KRParallelMixAudioUnit() = default;

bool KRParallelMixAudioUnit::initialize()
{
    // Jobs are planned only before the first initialization; calling initialize again on an
    // initialized unit does not plan them again.
    if (!initialized())
        planJobs();
    return VNAudioUnit::initialize();
}

void KRParallelMixAudioUnit::planJobs()
{
    m_steps.clear();
    // An empty m_steps means one thread: start creates no pool and render only pulls.
    if (!m_plan || m_threads < 2)
        return;
    for (const KRBusMixerAudioUnit* mixer : m_plan->mixers)
        if (mixer->initialized() || mixer->outputStreamFormat()->channelsPerFrame < 2)
            return; // each input must add once to each output channel
    for (const KRMusicTrackAudioUnit* player : m_plan->musicTracks)
        if (dynamic_cast<KRBusDemuxAudioUnit*>(player->client()))
            return;

    // One job per track or bus: the routes it feeds, in the graph's order.
    std::map<const KRSoundBus*, size_t> jobOf;
    std::vector<const KRSoundBus*> feeders;
    std::vector<Job> jobs;
    for (const KRGraphRoute& route : m_plan->routes) {
        // A bus gets a new job the first time it appears; its later routes are appended to that
        // job, in route order.
        auto [found, added] = jobOf.try_emplace(route.bus, jobs.size());
        if (added) {
            jobs.emplace_back();
            feeders.push_back(route.bus);
        }
        jobs[found->second].inputs.emplace_back(route.mixer, route.input);
    }
    // A bus's job waits for the jobs feeding its mixer: its step is one past theirs.
    std::map<const KRSoundBus*, const KRBusMixerAudioUnit*> mixerOf;
    for (const KRBusMixerAudioUnit* mixer : m_plan->mixers)
        mixerOf[mixer->bus()] = mixer; // the master's bus is its own, no route's
    std::map<const KRSoundBus*, size_t> stepOf;
    // A bus whose mixer takes no routes, such as a track, is at step 0; any other bus is one past
    // the deepest bus routed into its mixer. For example, tracks A and B routed into bus X give A
    // 0, B 0, X 1.
    std::function<size_t(const KRSoundBus*)> step = [&](const KRSoundBus* bus) -> size_t {
        if (auto known = stepOf.find(bus); known != stepOf.end())
            return known->second;
        // Setting the step to 0 before recursing ends any revisit of a bus still being computed.
        stepOf[bus] = 0; // the factory lets no route close a loop
        size_t at = 0;
        if (auto mixer = mixerOf.find(bus); mixer != mixerOf.end())
            for (const KRGraphRoute& route : m_plan->routes)
                if (route.mixer == mixer->second)
                    at = std::max(at, step(route.bus) + 1);
        return stepOf[bus] = at;
    };
    for (size_t j = 0; j < jobs.size(); ++j) {
        const size_t at = step(feeders[j]);
        if (m_steps.size() <= at)
            m_steps.resize(at + 1);
        m_steps[at].push_back(std::move(jobs[j]));
    }
    // The mixers are set to mix apart only when jobs were actually planned.
    for (KRBusMixerAudioUnit* mixer : m_plan->mixers)
        mixer->setMixesInputsApart(true);
    // There is one Load per step, then one for the master's sum, last.
    m_loads = std::make_unique<Load[]>(m_steps.size() + 1);
}

std::vector<size_t> KRParallelMixAudioUnit::jobsPerStep() const
{
    std::vector<size_t> counts;
    for (const auto& jobs : m_steps)
        counts.push_back(jobs.size());
    return counts;
}

std::vector<unsigned> KRParallelMixAudioUnit::threadsPerStep() const
{
    std::vector<unsigned> threads;
    // Each count includes the render's own thread; the list is empty when nothing was planned.
    for (size_t step = 0; m_loads && step <= m_steps.size(); ++step)
        threads.push_back(m_loads[step].helpers + 1);
    return threads;
}

bool KRParallelMixAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    // The pool lives from start to stop, so each start after a stop creates a new one.
    if (!m_steps.empty() && !m_pool)
        m_pool = std::make_unique<VNRenderPool>(m_threads);
    // Measured afresh, on one thread first.
    m_workPerThread = g_workPerThread.load(std::memory_order_relaxed);
    for (size_t step = 0; m_loads && step <= m_steps.size(); ++step) {
        m_loads[step].nanoseconds.store(0, std::memory_order_relaxed);
        m_loads[step].least = INT64_MAX;
        m_loads[step].helpers = 0;
    }
    m_cyclesMeasured = 0;
    m_cyclesAlone = 0;
    m_alone = false;
    if (m_pool) {
        mixApart(true);
        // With a work-per-thread of 0, threads are shared out before the first cycle; shareThreads
        // then gives each step as many helpers as its parts and the pool allow.
        if (m_workPerThread == 0)
            shareThreads();
    }
    return true;
}

void KRParallelMixAudioUnit::setWorkPerThread(int64_t nanoseconds)
{
    // Negative values are clamped to 0.
    g_workPerThread.store(std::max<int64_t>(nanoseconds, 0));
}

void KRParallelMixAudioUnit::stop()
{
    VNAudioUnit::stop();
    m_pool.reset();
}

void KRParallelMixAudioUnit::sumPart(void* self, uint32_t index) noexcept
{
    auto& unit = *static_cast<KRParallelMixAudioUnit*>(self);
    const int64_t began = nanosecondsNow();
    // Whole cache lines of frames per part.
    const uint64_t parts = unit.m_sumParts;
    const uint64_t lines = (unit.m_frames + 15) / 16;
    // The frames are split into parts along 16-frame lines. For example, 128 frames in 3 parts
    // gives 8 lines, so frames 0–32, 32–80 and 80–128.
    unit.m_plan->master->sumShares(lines * index / parts * 16, lines * (index + 1) / parts * 16);
    // Several pool threads add into the same Load at once, hence the atomic add.
    unit.m_load->nanoseconds.fetch_add(nanosecondsNow() - began, std::memory_order_relaxed);
}

void KRParallelMixAudioUnit::runJob(void* self, uint32_t index) noexcept
{
    auto& unit = *static_cast<KRParallelMixAudioUnit*>(self);
    const int64_t began = nanosecondsNow();
    for (const auto& [mixer, input] : (*unit.m_step)[index].inputs)
        mixer->prepareInput(input, unit.m_frames, unit.m_timestamp, unit.m_flags);
    unit.m_load->nanoseconds.fetch_add(nanosecondsNow() - began, std::memory_order_relaxed);
}

void KRParallelMixAudioUnit::mixApart(bool apart) noexcept
{
    for (KRBusMixerAudioUnit* mixer : m_plan->mixers)
        mixer->setMixesApartNow(apart);
    m_alone = !apart;
    m_cyclesAlone = 0;
}

void KRParallelMixAudioUnit::measureCycle() noexcept
{
    for (size_t step = 0; step <= m_steps.size(); ++step) {
        Load& load = m_loads[step];
        // The exchange reads this cycle's time and zeroes it; least keeps the smallest time over
        // the measured cycles.
        load.least = std::min(load.least, load.nanoseconds.exchange(0, std::memory_order_relaxed));
    }
    if (++m_cyclesMeasured < kCyclesPerMeasure)
        return;
    m_cyclesMeasured = 0;
    shareThreads();
    bool any = false;
    for (size_t step = 0; step <= m_steps.size(); ++step)
        any = any || m_loads[step].helpers > 0;
    // When no step or sum earned a helper, the mixers switch to mixing directly.
    if (!any)
        mixApart(false);
}

void KRParallelMixAudioUnit::shareThreads() noexcept
{
    const unsigned most = m_pool->threads() - 1;
    for (size_t step = 0; step <= m_steps.size(); ++step) {
        Load& load = m_loads[step];
        // Unless a cycle was measured, least is still INT64_MAX, which caps busy at most + 1.
        const int64_t perCycle = std::exchange(load.least, INT64_MAX);
        // The sum is shared out over frames, as finely as it takes; a step over its jobs.
        const unsigned parts = step < m_steps.size() ? unsigned(m_steps[step].size()) : most + 1;
        const auto busy
            = unsigned(m_workPerThread > 0 ? std::min<int64_t>(perCycle / m_workPerThread, most + 1) : most + 1);
        load.helpers = std::min({ busy > 0 ? busy - 1 : 0u, most, parts > 0 ? parts - 1 : 0u });
    }
}

VNStatus KRParallelMixAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // Cycles longer than kVNMaximumFramesPerSlice, or cycles while alone, only pull the provider.
    const bool measured = m_pool && frames <= kVNMaximumFramesPerSlice && !m_alone;
    if (measured) {
        m_frames = frames;
        m_timestamp = timestamp;
        // Frames, timestamp and flags are stored in fields because the static callbacks reach them
        // only through `this`.
        m_flags = *flags;
        for (size_t step = 0; step < m_steps.size(); ++step) {
            m_step = &m_steps[step];
            m_load = &m_loads[step];
            // The steps run in order, since a later step's mixers take inputs prepared by the jobs
            // of earlier steps.
            m_pool->run(uint32_t(m_step->size()), &runJob, this, m_load->helpers);
        }
        m_step = nullptr;
        // The master's sum of its inputs' shares, frames apart on the threads it has.
        m_load = &m_loads[m_steps.size()];
        m_sumParts = m_load->helpers + 1;
        // The sum runs on the pool only when the master exists and beginSummingShares accepts this
        // frame count.
        if (m_plan->master && m_plan->master->beginSummingShares(frames))
            m_pool->run(m_sumParts, &sumPart, this, m_load->helpers);
    }
    const VNStatus status = pull(*m_provider, ioData, frames, timestamp, flags);
    // Between cycles: the mixers have added this cycle's inputs.
    if (measured)
        measureCycle();
    else if (m_alone && ++m_cyclesAlone == kCyclesAlone)
        mixApart(true);
    return status;
}
