#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Reads segment pages ahead of the play position on a helper thread, so the render
// thread does not stop on a page fault that reads the disk, and lets the pages far
// behind the position go, so a long play does not keep the whole session resident.
// A player asks through a queue of its own (render thread, lock-free). It runs while
// at least one queue exists: the last queue to go stops and joins it. A request holds
// the mapping alive until the helper is done with it.
//
// The same thread serves clients of another kind, registered the same way: a player's
// read cache (KRSegmentReadCache), served on every wake.
//
// The helper sleeps until it is needed. Waking a thread is a system call, which a
// device's real-time thread never makes: a player there only says where it is and
// where it will next need the helper (a Pace, in frames), and the helper works out
// from the players' positions and speeds when the first of them will get there and
// sleeps until then. At steady play that is once per step of the stretch read ahead,
// a few times a second at most. Threads that may make system calls (offline renders,
// the free-running null device, control threads telling of a seek, a start or an
// edit) wake it at once.
//
// Threads: a Queue or a Registration is made and destroyed on the control thread;
// `request` and Pace::at on the render thread.

#include "SpscQueue.h"

#include <atomic>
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
    class Helper;

public:
    using Request = KRPrefetchRequest;

    // Sleeps of the helper, in nanoseconds: none until woken.
    static constexpr int64_t kNever = INT64_MAX;
    // The shortest sleep the helper takes on a prediction (a player already past the
    // point it was expected at, positions not yet current after a jump), so that no
    // odd position makes it spin: ten looks a second at most.
    static constexpr int64_t kShortestSleep = 100'000'000;

    // Where a player is, in frames of its own, for the helper to work out when the player
    // will get to a frame: at the speed it was seen going between the helper's looks,
    // never taken for slower than its device's rate. A player that did not move between
    // two looks (a device held up) is looked at less and less often, a few seconds apart
    // at most.
    class Pace {
    public:
        static constexpr int64_t kNowhere = INT64_MIN;
        // Control thread, while the helper may already be looking: the frames a second
        // its device plays.
        void setRate(double framesPerSecond) noexcept
        {
            m_rate.store(framesPerSecond > 0 ? framesPerSecond : 44100.0, std::memory_order_relaxed);
        }
        // Render thread, and a control thread telling of a jump: the player is at `frame`;
        // kNowhere while it does not play.
        void at(int64_t frame) noexcept { m_frame.store(frame, std::memory_order_relaxed); }
        // Helper thread, at steady-clock time `now` (nanoseconds): how long until the
        // player reaches `frame`, not less than kShortestSleep; kNever while it is nowhere.
        int64_t untilFrame(int64_t frame, int64_t now) noexcept;
        // Any thread: the frame last said.
        int64_t frame() const noexcept { return m_frame.load(std::memory_order_relaxed); }

    private:
        // The first look after a player was seen not to move, doubled at each further one
        // up to 8 s; and the longest sleep on a prediction (nanoseconds).
        static constexpr double kStillLook = 1e9;
        static constexpr double kLongestSleep = 3600e9;
        std::atomic<int64_t> m_frame { kNowhere };
        std::atomic<double> m_rate { 44100.0 };
        // Helper thread: the frame at the last look, when, and the speed seen since.
        int64_t m_seenFrame = kNowhere;
        int64_t m_seenAt = 0;
        double m_speed = 0;
        int m_stillLooks = 0;
    };

    // One player's requests; registered with the helper thread while it lives.
    class Queue {
    public:
        Queue();
        ~Queue();
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        // Render thread. A full queue drops the request (the pages are then faulted in
        // by the render thread itself, as without a helper). Never blocks or allocates;
        // off a device's real-time thread it wakes the helper.
        void request(const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, uint64_t length,
            uint64_t position) noexcept;
        // Control thread: the frames a second the player's device plays.
        void setRate(double framesPerSecond) noexcept { m_pace.setRate(framesPerSecond); }
        // A device's real-time thread, every cycle: the player is at `frame`, and the
        // helper is to have served what it asked for by the time it reaches `needBy`
        // (Pace::kNowhere: it asks for nothing more).
        void paceAt(int64_t frame, int64_t needBy) noexcept
        {
            m_needBy.store(needBy, std::memory_order_relaxed);
            m_pace.at(needBy == Pace::kNowhere ? Pace::kNowhere : frame);
        }

    private:
        friend class KRSegmentPrefetcher::Helper;
        // Helper thread: how long until the player needs its requests served.
        int64_t untilNeeded(int64_t now) noexcept;
        SpscQueue<Request> m_requests { 16 };
        std::atomic<int64_t> m_needBy { Pace::kNowhere };
        Pace m_pace; // helper's side: under the helper's lock
    };

    // A client served on every wake while the registration lives, under the helper's
    // lock: once the registration is gone, the helper no longer touches the client.
    // Make it the client's last member, so it goes first.
    class Registration {
    public:
        // Helper thread, at steady-clock time `now` (nanoseconds): serves the client and
        // answers how long until it needs the helper again (kNever: not until woken).
        using Serve = int64_t (*)(void* client, int64_t now);
        Registration(Serve serve, void* client);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
    };
    // Any thread but a device's real-time thread: wakes the helper. Never blocks or
    // allocates.
    static void wake() noexcept;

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

    // Tests and benchmarks. Any thread. Registered counts queues and registrations;
    // wake-ups count the helper's passes, however it came to make them.
    static uint64_t handledRequests();
    static uint64_t wakeUps();
    static size_t registeredQueues();
    static bool helperRunning();
};
