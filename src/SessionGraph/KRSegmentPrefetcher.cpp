#include "KRSegmentPrefetcher.h"

#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> g_handled { 0 };

// The helper thread and the queues it serves. The object lives for the process; its
// thread runs only while a queue is registered.
class Helper {
public:
    static Helper& shared()
    {
        static Helper* helper = new Helper; // never destroyed: queues of static objects may outlive main
        return *helper;
    }
    // Control thread.
    void add(KRSegmentPrefetcher::Queue* queue, SpscQueue<KRSegmentPrefetcher::Request>* requests)
    {
        std::lock_guard lock(m_mutex);
        m_queues.push_back({ queue, requests });
        if (!m_thread.joinable()) {
            m_stop.store(false, std::memory_order_relaxed);
            m_running.store(true, std::memory_order_release);
            m_thread = std::thread([this] { run(); });
        }
    }
    // Control thread. Returns once the helper no longer touches the queue; the last
    // queue to go stops the thread and waits for it.
    void remove(KRSegmentPrefetcher::Queue* queue)
    {
        std::thread finished;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_queues, [&](const Entry& entry) { return entry.queue == queue; });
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
    void wake() noexcept { sem_post(&m_wake); }

    size_t queues()
    {
        std::lock_guard lock(m_mutex);
        return m_queues.size();
    }
    bool running() const { return m_running.load(std::memory_order_acquire); }

private:
    struct Entry {
        KRSegmentPrefetcher::Queue* queue;
        SpscQueue<KRSegmentPrefetcher::Request>* requests;
    };

    Helper() { sem_init(&m_wake, 0, 0); }

    void run()
    {
        pthread_setname_np(pthread_self(), "T2Prefetch");
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        std::vector<KRSegmentPrefetcher::Request> work;
        while (!m_stop.load(std::memory_order_acquire)) {
            while (sem_wait(&m_wake) != 0 && errno == EINTR) { }
            // Several posts may stand for one batch: take them all now.
            while (sem_trywait(&m_wake) == 0) { }
            {
                std::lock_guard lock(m_mutex);
                for (const Entry& entry : m_queues) {
                    KRSegmentPrefetcher::Request request;
                    while (entry.requests->pop(request))
                        work.push_back(std::move(request));
                }
            }
            for (auto& request : work)
                serve(request, page);
            work.clear(); // the mappings are let go here, off the render thread
        }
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
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_running { false };
};

} // namespace

KRSegmentPrefetcher::Queue::Queue() { Helper::shared().add(this, &m_requests); }

KRSegmentPrefetcher::Queue::~Queue() { Helper::shared().remove(this); }

void KRSegmentPrefetcher::Queue::request(
    const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length, uint64_t position) noexcept
{
    if (file && m_requests.push(Request { file, offset, length, position }))
        Helper::shared().wake();
}

uint64_t KRSegmentPrefetcher::handledRequests() { return g_handled.load(std::memory_order_relaxed); }

size_t KRSegmentPrefetcher::registeredQueues() { return Helper::shared().queues(); }

bool KRSegmentPrefetcher::helperRunning() { return Helper::shared().running(); }
