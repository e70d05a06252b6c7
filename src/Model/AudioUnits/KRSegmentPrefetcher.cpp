/*
 * Runs one process-wide helper thread that drains every registered player's request queue, advises
 * the kernel and reads one byte per page, so later reads on the render thread find the pages in
 * memory. A queue registers when it is made, which starts the thread the first time, and
 * unregisters when destroyed. Both take the mutex the thread holds while draining. Each handled
 * request adds one to a global counter.
 */
#include "KRSegmentPrefetcher.h"

#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> g_handled { 0 };

// The helper thread and the queues it polls. Made on first use, lives for the process.
class Helper {
public:
    static Helper& shared()
    {
        static Helper* helper = new Helper; // never destroyed: its thread runs to the end
        return *helper;
    }
    void add(KRSegmentPrefetcher::Queue* queue, SpscQueue<KRSegmentPrefetcher::Request>* requests)
    {
        std::lock_guard lock(m_mutex);
        m_queues.push_back({ queue, requests });
        // The thread starts only once, when the first queue is added.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    // Returns once the helper no longer touches the queue.
    void remove(KRSegmentPrefetcher::Queue* queue)
    {
        std::lock_guard lock(m_mutex);
        // The drain holds the same mutex, so once this returns the helper pops nothing more from
        // the queue; requests it already took keep their own mapping alive.
        std::erase_if(m_queues, [&](const Entry& entry) { return entry.queue == queue; });
    }

private:
    struct Entry {
        KRSegmentPrefetcher::Queue* queue;
        SpscQueue<KRSegmentPrefetcher::Request>* requests;
    };
    void run()
    {
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        std::vector<KRSegmentPrefetcher::Request> work;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                for (const Entry& entry : m_queues) {
                    KRSegmentPrefetcher::Request request;
                    // The queues are drained under the lock; only the helper thread pops from
                    // them.
                    while (entry.requests->pop(request))
                        work.push_back(std::move(request));
                }
            }
            for (auto& request : work) {
                const VNMemoryMappedFile& file = *request.file;
                request.file->adviseWillNeed(request.offset, request.length);
                // Clamped to the file's length: a request of 256 KiB at offset 90000 in a
                // 100000-byte file reads only up to byte 100000.
                const uint64_t end = std::min(file.length(), request.offset + request.length);
                // The volatile sink keeps the page reads from being optimized away; one byte per
                // page is enough to fault the page in.
                volatile uint8_t sink = 0;
                for (uint64_t at = request.offset; at < end; at += page)
                    sink = sink + file.bytes()[at];
                g_handled.fetch_add(1, std::memory_order_relaxed);
            }
            work.clear(); // the mappings are let go here, off the render thread
            // About three milliseconds between polls, so requests wait at most that long plus the
            // reading.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    std::mutex m_mutex;
    std::vector<Entry> m_queues;
    std::thread m_thread;
};

} // namespace

KRSegmentPrefetcher::Queue::Queue() { Helper::shared().add(this, &m_requests); }

KRSegmentPrefetcher::Queue::~Queue() { Helper::shared().remove(this); }

void KRSegmentPrefetcher::Queue::request(
    const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length) noexcept
{
    if (file)
        m_requests.push(Request { file, offset, length });
}

uint64_t KRSegmentPrefetcher::handledRequests() { return g_handled.load(std::memory_order_relaxed); }
