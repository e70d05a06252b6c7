#include "KRSegmentPrefetcher.h"

#include "RealTimeThread.h"
#include "ThreadName.h"
#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> g_handled { 0 };
std::atomic<uint64_t> g_wakeUps { 0 };

int64_t steadyNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// The helper thread and the queues and clients it serves. The object lives for the
// process; its thread runs only while a queue or a client is registered.
class KRSegmentPrefetcher::Helper {
public:
    static Helper& shared()
    {
        static Helper* helper = new Helper; // never destroyed: queues of static objects may outlive main
        return *helper;
    }
    // Control thread. `owner` is a queue, or a registration with its client.
    void add(const void* owner, Queue* queue, Registration::Serve serveClient = nullptr, void* client = nullptr)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back({ owner, queue, serveClient, client });
        if (!m_thread.joinable()) {
            m_stop.store(false, std::memory_order_relaxed);
            m_running.store(true, std::memory_order_release);
            m_thread = std::thread([this] { run(); });
        }
    }
    // Control thread. Returns once the helper no longer touches the queue; the last
    // queue to go stops the thread and waits for it.
    void remove(const void* owner)
    {
        std::thread finished;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_entries, [&](const Entry& entry) { return entry.owner == owner; });
            if (!m_entries.empty() || !m_thread.joinable())
                return;
            m_stop.store(true, std::memory_order_release);
            finished = std::move(m_thread);
        }
        sem_post(&m_wake);
        finished.join();
        m_running.store(false, std::memory_order_release);
    }
    // A post never blocks; it enters the kernel only to wake a sleeper. Several
    // wakes before the helper is up and looking cost one post.
    void wake() noexcept
    {
        if (!m_wakePending.exchange(true, std::memory_order_acq_rel))
            sem_post(&m_wake);
    }

    size_t entries()
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }
    bool running() const { return m_running.load(std::memory_order_acquire); }

private:
    struct Entry {
        const void* owner;
        Queue* queue; // null for a client
        Registration::Serve serve;
        void* client;
    };

    Helper() { sem_init(&m_wake, 0, 0); }

    // Sleeps until a post, or until steady-clock time `deadline` (nanoseconds).
    void sleepUntil(int64_t deadline)
    {
        if (deadline == kNever) {
            while (sem_wait(&m_wake) != 0 && errno == EINTR) { }
            return;
        }
        const timespec until { time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000) };
        while (sem_clockwait(&m_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) { }
    }

    void run()
    {
        nameCurrentThread("T2Prefetch");
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        std::vector<Request> work;
        int64_t deadline = kNever;
        while (!m_stop.load(std::memory_order_acquire)) {
            sleepUntil(deadline);
            // Several posts may stand for one batch: take them all now. From here on a
            // wake posts again; what came before is in sight (acquire).
            while (sem_trywait(&m_wake) == 0) { }
            m_wakePending.exchange(false, std::memory_order_acq_rel);
            g_wakeUps.fetch_add(1, std::memory_order_relaxed);
            const int64_t now = steadyNanoseconds();
            int64_t wait = kNever;
            {
                std::lock_guard lock(m_mutex);
                for (const Entry& entry : m_entries) {
                    if (entry.serve) {
                        wait = std::min(wait, entry.serve(entry.client, now));
                        continue;
                    }
                    Request request;
                    while (entry.queue->m_requests.pop(request))
                        work.push_back(std::move(request));
                    wait = std::min(wait, entry.queue->untilNeeded(now));
                }
            }
            for (auto& request : work)
                serve(request, page);
            work.clear(); // the mappings are let go here, off the render thread
            deadline = wait == kNever ? kNever : now + wait;
        }
    }

    static void serve(const Request& request, uint64_t page)
    {
        const VNMemoryMappedFile& file = *request.file;
        using P = KRSegmentPrefetcher;
        // Letting pages go makes every processor flush its address translations, so
        // it is done once per kReleaseStep of progress, for everything before the
        // kept stretch: a request dropped on a full queue leaves nothing resident
        // behind the next one that crosses a step.
        if (request.position > P::kKeepBehind) {
            const uint64_t behind = request.position - P::kKeepBehind;
            if (behind % P::kReleaseStep < P::kTrigger)
                file.release(0, behind - behind % P::kReleaseStep);
        }
        // One call maps the pages in where the kernel can (Linux 5.14 on), far cheaper
        // than a fault per page; elsewhere each page is touched.
        if (!file.populate(request.offset, request.length)) {
            file.adviseWillNeed(request.offset, request.length);
            const uint64_t end = std::min(file.length(), request.offset + request.length);
            volatile uint8_t sink = 0;
            for (uint64_t at = request.offset; at < end; at += page)
                sink = sink + file.bytes()[at];
        }
        g_handled.fetch_add(1, std::memory_order_relaxed);
    }

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::thread m_thread;
    sem_t m_wake;
    std::atomic<bool> m_wakePending { false };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_running { false };
};

int64_t KRSegmentPrefetcher::Queue::untilNeeded(int64_t now) noexcept
{
    const int64_t needBy = m_needBy.load(std::memory_order_relaxed);
    if (needBy == Pace::kNowhere)
        return kNever;
    const int64_t wait = m_pace.untilFrame(needBy, now);
    // A player past the frame it named has made no request since (its segment ends):
    // what it asks next is for another stretch, looked at now and then.
    return m_pace.frame() >= needBy ? std::max<int64_t>(wait, 1'000'000'000) : wait;
}

int64_t KRSegmentPrefetcher::Pace::untilFrame(int64_t frame, int64_t now) noexcept
{
    const int64_t at = m_frame.load(std::memory_order_relaxed);
    if (at == kNowhere) {
        m_seenFrame = kNowhere;
        m_stillLooks = 0;
        return kNever;
    }
    const double rate = m_rate.load(std::memory_order_relaxed);
    // The speed is measured over stretches of some length: looks close together (a
    // wake between two predicted ones) leave the start of the stretch where it was.
    if (m_seenFrame == kNowhere) {
        m_seenFrame = at;
        m_seenAt = now;
    } else if (now - m_seenAt >= kShortestSleep / 2) {
        const double speed = double(at - m_seenFrame) * 1e9 / double(now - m_seenAt);
        // Going back, or faster than any device plays, is a jump: it tells no speed.
        if (speed > 0 && speed < 16 * rate)
            m_speed = speed;
        m_stillLooks = at == m_seenFrame ? m_stillLooks + 1 : 0;
        m_seenFrame = at;
        m_seenAt = now;
    }
    double wait = frame > at ? double(frame - at) / std::max(rate, m_speed) * 1e9 : 0.0;
    if (m_stillLooks > 0)
        wait = std::max(wait, kStillLook * double(1 << std::min(m_stillLooks - 1, 3)));
    return int64_t(std::clamp(wait, double(kShortestSleep), kLongestSleep));
}

KRSegmentPrefetcher::Queue::Queue() { Helper::shared().add(this, this); }

KRSegmentPrefetcher::Queue::~Queue() { Helper::shared().remove(this); }

KRSegmentPrefetcher::Registration::Registration(Serve serve, void* client)
{
    Helper::shared().add(this, nullptr, serve, client);
}

KRSegmentPrefetcher::Registration::~Registration() { Helper::shared().remove(this); }

void KRSegmentPrefetcher::wake() noexcept { Helper::shared().wake(); }

void KRSegmentPrefetcher::Queue::request(
    const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length, uint64_t position) noexcept
{
    if (file && m_requests.push(Request { file, offset, length, position }) && !RealTimeThread::isCurrent())
        Helper::shared().wake();
}

uint64_t KRSegmentPrefetcher::handledRequests() { return g_handled.load(std::memory_order_relaxed); }

uint64_t KRSegmentPrefetcher::wakeUps() { return g_wakeUps.load(std::memory_order_relaxed); }

size_t KRSegmentPrefetcher::registeredQueues() { return Helper::shared().entries(); }

bool KRSegmentPrefetcher::helperRunning() { return Helper::shared().running(); }
