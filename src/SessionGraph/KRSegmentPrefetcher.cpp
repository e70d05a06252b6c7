#include "KRSegmentPrefetcher.h"

#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> g_handled { 0 };

// The helper thread and the queues and clients it serves. The object lives for the
// process; its thread runs only while a queue or a client is registered.
class Helper {
public:
    static Helper& shared()
    {
        static Helper* helper = new Helper; // never destroyed: queues of static objects may outlive main
        return *helper;
    }
    // Control thread. `owner` is a queue with its requests, or a registration with its
    // client.
    void add(const void* owner, SpscQueue<KRSegmentPrefetcher::Request>* requests,
             KRSegmentPrefetcher::Registration::Serve serve = nullptr, void* client = nullptr)
    {
        std::lock_guard lock(m_mutex);
        m_queues.push_back({ owner, requests, serve, client });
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
            std::erase_if(m_queues, [&](const Entry& entry) { return entry.owner == owner; });
            if (!m_queues.empty() || !m_thread.joinable())
                return;
            m_stop.store(true, std::memory_order_release);
            finished = std::move(m_thread);
        }
        sem_post(&m_wake);
        finished.join();
        m_running.store(false, std::memory_order_release);
    }
    // Render thread: a post never blocks; it enters the kernel only to wake a sleeper.
    // The players of a graph ask one after the other within a cycle: one post stands
    // for all those that come before the helper is up and looking, so it wakes once
    // for them rather than once each (a wake is dear on some machines).
    void wake() noexcept
    {
        if (!m_wakePending.exchange(true, std::memory_order_acq_rel))
            sem_post(&m_wake);
    }
    // Render thread, for work that can wait a pass: while the helper looks on its own
    // every kPollInterval, it is only told there is work (no system call); otherwise
    // it is woken. The fence pairs with the helper's as it stops looking: either this
    // sees it still looking, and it sees the work, or this wakes it.
    void nudge() noexcept
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_polling.load(std::memory_order_relaxed)) {
            m_nudged.store(true, std::memory_order_relaxed);
            return;
        }
        wake();
    }

    size_t queues()
    {
        std::lock_guard lock(m_mutex);
        return m_queues.size();
    }
    bool running() const { return m_running.load(std::memory_order_acquire); }

private:
    struct Entry {
        const void* owner;
        SpscQueue<KRSegmentPrefetcher::Request>* requests; // null for a client
        KRSegmentPrefetcher::Registration::Serve serve;
        void* client;
    };

    // Sleeps until a post, or for `nanoseconds` at most when not zero. True when a post
    // woke it.
    bool sleep(long nanoseconds)
    {
        if (nanoseconds == 0) {
            while (sem_wait(&m_wake) != 0 && errno == EINTR) { }
            return true;
        }
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += nanoseconds;
        while (until.tv_nsec >= 1000000000) {
            until.tv_nsec -= 1000000000;
            ++until.tv_sec;
        }
        int result;
        while ((result = sem_timedwait(&m_wake, &until)) != 0 && errno == EINTR) { }
        return result == 0;
    }

    Helper() { sem_init(&m_wake, 0, 0); }

    void run()
    {
        pthread_setname_np(pthread_self(), "T2Prefetch");
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        std::vector<KRSegmentPrefetcher::Request> work;
        bool unfinished = false;
        bool polling = false;
        auto lastWork = std::chrono::steady_clock::now();
        while (!m_stop.load(std::memory_order_acquire)) {
            bool woken = sleep(unfinished ? kRetryInterval : polling ? kPollInterval : 0);
            // Several posts may stand for one batch: take them all now. From here on a
            // request posts again; what came before is in sight (acquire).
            while (sem_trywait(&m_wake) == 0)
                woken = true;
            m_wakePending.exchange(false, std::memory_order_acq_rel);
            woken = m_nudged.exchange(false, std::memory_order_acquire) || woken;
            {
                std::lock_guard lock(m_mutex);
                unfinished = false;
                for (const Entry& entry : m_queues) {
                    if (entry.serve) {
                        unfinished = entry.serve(entry.client) || unfinished;
                        continue;
                    }
                    KRSegmentPrefetcher::Request request;
                    while (entry.requests->pop(request))
                        work.push_back(std::move(request));
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (woken || !work.empty())
                lastWork = now;
            for (auto& request : work)
                serve(request, page);
            work.clear(); // the mappings are let go here, off the render thread
            // While the players keep asking, the helper looks on its own and they need
            // not wake it; after a while without work it sleeps until woken.
            const bool keepPolling = now - lastWork < kPollWindow;
            if (keepPolling != polling) {
                polling = keepPolling;
                m_polling.store(polling, std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                // What was asked while the flag still said so is looked at once more.
                unfinished = unfinished || !polling;
            }
        }
        m_polling.store(false, std::memory_order_relaxed);
    }

    static void serve(const KRSegmentPrefetcher::Request& request, uint64_t page)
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
    std::vector<Entry> m_queues;
    std::thread m_thread;
    sem_t m_wake;
    std::atomic<bool> m_wakePending { false };
    std::atomic<bool> m_polling { false }; // the helper looks every kPollInterval
    std::atomic<bool> m_nudged { false };
    // Looking on its own while work came within kPollWindow; a client that left work
    // undone is looked at again after kRetryInterval.
    static constexpr long kPollInterval = 10'000'000; // nanoseconds
    static constexpr long kRetryInterval = 2'000'000;
    static constexpr std::chrono::seconds kPollWindow { 3 };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_running { false };
};

} // namespace

KRSegmentPrefetcher::Queue::Queue() { Helper::shared().add(this, &m_requests); }

KRSegmentPrefetcher::Queue::~Queue() { Helper::shared().remove(this); }

KRSegmentPrefetcher::Registration::Registration(Serve serve, void* client)
{
    Helper::shared().add(this, nullptr, serve, client);
}

KRSegmentPrefetcher::Registration::~Registration() { Helper::shared().remove(this); }

void KRSegmentPrefetcher::wake() noexcept { Helper::shared().wake(); }

void KRSegmentPrefetcher::nudge() noexcept { Helper::shared().nudge(); }

void KRSegmentPrefetcher::Queue::request(
    const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length, uint64_t position) noexcept
{
    if (file && m_requests.push(Request { file, offset, length, position }))
        Helper::shared().nudge();
}

uint64_t KRSegmentPrefetcher::handledRequests() { return g_handled.load(std::memory_order_relaxed); }

size_t KRSegmentPrefetcher::registeredQueues() { return Helper::shared().queues(); }

bool KRSegmentPrefetcher::helperRunning() { return Helper::shared().running(); }
