#pragma once

// Reads segment pages ahead of the play position on a helper thread, so the render
// thread does not stop on a page fault that reads the disk. A player asks through a
// queue of its own (render thread, lock-free); the helper thread polls every queue a
// few hundred times a second, advises the kernel and touches each page. A request
// holds the mapping alive until the helper is done with it.
//
// Threads: a Queue is made and destroyed on the control thread; `request` on the
// render thread only.

#include "SpscQueue.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class VNMemoryMappedFile;

// Pages [offset, offset + length) of a mapping to read in.
struct KRPrefetchRequest {
    std::shared_ptr<VNMemoryMappedFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class KRSegmentPrefetcher {
public:
    using Request = KRPrefetchRequest;
    // One player's requests; registered with the helper thread while it lives.
    class Queue {
    public:
        Queue();
        ~Queue();
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        // Render thread. A full queue drops the request (the pages are then faulted in
        // by the render thread itself, as without a helper).
        void request(const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length) noexcept;

    private:
        friend class KRSegmentPrefetcher;
        SpscQueue<Request> m_requests { 16 };
    };

    // Bytes read ahead of the position, and the step at which a player asks again.
    static constexpr uint64_t kReadAhead = 256 * 1024;
    static constexpr uint64_t kTrigger = 64 * 1024;

    // Requests handled since the process started (tests). Any thread.
    static uint64_t handledRequests();
};
