#include "KRParallelMixAudioUnit.h"

#include "KRBusDemuxAudioUnit.h"
#include "KRBusMixerAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMusicTrackAudioUnit.h"
#include "VNRenderPool.h"

#include <algorithm>
#include <functional>
#include <map>

KRParallelMixAudioUnit::KRParallelMixAudioUnit(std::shared_ptr<const KRGraphPlan> plan, unsigned threads)
    : m_plan(std::move(plan))
    , m_threads(threads)
{
}

KRParallelMixAudioUnit::~KRParallelMixAudioUnit() = default;

bool KRParallelMixAudioUnit::initialize()
{
    if (!initialized())
        planJobs();
    return VNAudioUnit::initialize();
}

void KRParallelMixAudioUnit::planJobs()
{
    m_steps.clear();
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
    std::function<size_t(const KRSoundBus*)> step = [&](const KRSoundBus* bus) -> size_t {
        if (auto known = stepOf.find(bus); known != stepOf.end())
            return known->second;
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
    for (KRBusMixerAudioUnit* mixer : m_plan->mixers)
        mixer->setMixesInputsApart(true);
}

std::vector<size_t> KRParallelMixAudioUnit::jobsPerStep() const
{
    std::vector<size_t> counts;
    for (const auto& jobs : m_steps)
        counts.push_back(jobs.size());
    return counts;
}

bool KRParallelMixAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    if (!m_steps.empty() && !m_pool)
        m_pool = std::make_unique<VNRenderPool>(m_threads);
    return true;
}

void KRParallelMixAudioUnit::stop()
{
    VNAudioUnit::stop();
    m_pool.reset();
}

void KRParallelMixAudioUnit::sumPart(void* self, uint32_t index) noexcept
{
    auto& unit = *static_cast<KRParallelMixAudioUnit*>(self);
    // Whole cache lines of frames per part.
    const uint64_t parts = unit.m_pool->threads();
    const uint64_t lines = (unit.m_frames + 15) / 16;
    unit.m_plan->master->sumShares(lines * index / parts * 16, lines * (index + 1) / parts * 16);
}

void KRParallelMixAudioUnit::runJob(void* self, uint32_t index) noexcept
{
    auto& unit = *static_cast<KRParallelMixAudioUnit*>(self);
    for (const auto& [mixer, input] : (*unit.m_step)[index].inputs)
        mixer->prepareInput(input, unit.m_frames, unit.m_timestamp, unit.m_flags);
}

VNStatus KRParallelMixAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    if (m_pool && frames <= kVNMaximumFramesPerSlice) {
        m_frames = frames;
        m_timestamp = timestamp;
        m_flags = *flags;
        for (const std::vector<Job>& jobs : m_steps) {
            m_step = &jobs;
            m_pool->run(uint32_t(jobs.size()), &runJob, this);
        }
        m_step = nullptr;
        // The master's sum of its inputs' shares, frames apart on every thread.
        if (m_plan->master && m_plan->master->beginSummingShares(frames))
            m_pool->run(m_pool->threads(), &sumPart, this);
    }
    return pull(*m_provider, ioData, frames, timestamp, flags);
}
