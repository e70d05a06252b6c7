#pragma once

// Whether the calling thread runs a device's cycles against a clock: a card's or a
// JACK server's thread, or the paced null device's. A reader there takes what a helper
// read ahead for it rather than making it wait for pages to be mapped in. Offline
// renders and the free-running null device run their cycles on other threads, faster
// than any helper could read ahead, so they read in place.
//
// Threads: each thread has its own mark, unset until the thread sets it.

namespace RealTimeThreadMark {
// Initial-exec: reading the mark on the render thread never calls into the loader. Read
// inline: every track asks in every cycle.
inline __attribute__((tls_model("initial-exec"))) thread_local bool current = false;
} // namespace RealTimeThreadMark

class RealTimeThread {
public:
    RealTimeThread() = delete;
    // Any thread: the calling thread's mark. Never allocates or blocks.
    static bool isCurrent() noexcept { return RealTimeThreadMark::current; }
    // The device marks its thread before each cycle; a test marks a thread of its own.
    static void setCurrent(bool realTime) noexcept { RealTimeThreadMark::current = realTime; }
};
