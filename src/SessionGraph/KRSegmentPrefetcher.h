#pragma once

// Reads segment pages ahead of the play position on a helper thread, so the render
// thread does not stop on a page fault that reads the disk, and lets the pages far
// behind the position go, so a long play does not keep the whole session resident.
// A player asks through a queue of its own (render thread, lock-free). While work keeps
// coming the helper looks at the queues every few milliseconds on its own, so a player
// asking makes no system call; after a few seconds without work it sleeps until woken
// through a semaphore, which the next request does. It runs while
// at least one queue exists: the last queue to go stops and joins it. A request holds
// the mapping alive until the helper is done with it.
//
// The same thread serves clients of another kind, registered the same way: a player's
// read cache (KRSegmentReadCache), served on every wake.
//
// Threads: a Queue or a Registration is made and destroyed on the control thread;
// `request` and `wake` on the render thread.

#include "SpscQueue.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class VNMemoryMappedFile;

// Pages [offset, offset + length) of a mapping to read in, and the play position in
// the mapping (bytes): what lies more than kKeepBehind before it may go.
struct KRPrefetchRequest {
    std::shared_ptr<VNMemoryMappedFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t position = 0;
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
        // by the render thread itself, as without a helper). Never blocks or allocates.
        void request(const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length,
                     uint64_t position) noexcept;

    private:
        friend class KRSegmentPrefetcher;
        SpscQueue<Request> m_requests { 16 };
    };

    // A client served on every wake while the registration lives, under the helper's
    // lock: once the registration is gone, the helper no longer touches the client.
    // Make it the client's last member, so it goes first.
    class Registration {
    public:
        // Helper thread: serves the client; answers true when it left work it could not
        // do yet, which the helper takes up again within a few milliseconds unwoken.
        using Serve = bool (*)(void* client);
        Registration(Serve serve, void* client);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
    };
    // Render thread (any thread): wakes the helper. Never blocks or allocates.
    static void wake() noexcept;
    // Render thread (any thread): work for the helper that can wait a few milliseconds.
    // While work keeps coming the helper looks every few milliseconds on its own and a
    // nudge makes no system call; otherwise it wakes the helper.
    static void nudge() noexcept;

    // Bytes read ahead of the position, and the step at which a player asks again: a
    // player asks for the whole stretch ahead once, then for the step's worth at its end.
    static constexpr uint64_t kReadAhead = 256 * 1024;
    static constexpr uint64_t kTrigger = 64 * 1024;
    // Bytes kept behind the position, so a loop or a play again of the last seconds
    // (a channel file of 16-bit 44.1 kHz holds 47 s in them, of 24-bit 96 kHz 14 s)
    // finds its pages mapped instead of the render thread faulting them in again, and
    // the progress between two releases of what lies behind that.
    static constexpr uint64_t kKeepBehind = 4 * 1024 * 1024;
    static constexpr uint64_t kReleaseStep = 1024 * 1024;

    // Tests. Any thread. Registered counts queues and registrations.
    static uint64_t handledRequests();
    static size_t registeredQueues();
    static bool helperRunning();
};
