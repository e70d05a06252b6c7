#pragma once

// The main thread's run loop: the main queue, timers and display links.
//
// The loop does not own a thread. In the application the interface library drives it
// from Qt's event loop: it installs a wake handler, and whenever that handler is
// called (from any thread) it arranges for runPending() to run on the main thread
// soon, then sleeps until nextDeadline(). Tests drive it themselves: with a fake
// clock, advance() moves time and fires every timer that falls due, in order of
// its fire date; drain() runs queued blocks; runUntil() waits for background work.
//
// Driving it from Qt, in outline:
//     loop.setWakeHandler([] { QMetaObject::invokeMethod(qApp, pump, Qt::QueuedConnection); });
//     pump(): loop.runPending();
//             if (auto at = loop.nextDeadline()) qtTimer.start(ms until *at); else qtTimer.stop();
//     qtTimer.timeout -> pump
//
// Times are seconds on the loop's monotonic clock (now()); intervals are seconds.
// Everything except dispatchAsync/dispatchSync and the wake handler is main-thread only.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class MainRunLoop;

// A one-shot or repeating timer scheduled on the main run loop. The loop keeps a
// scheduled timer, and with it its action, alive until it is invalidated (a one-shot
// timer invalidates itself before its action runs).
class Timer {
public:
    using Action = std::function<void(Timer&)>;

    void invalidate();
    bool isValid() const { return m_valid; }
    double fireDate() const { return m_fireDate; }
    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }

    Timer(double fireDate, double interval, bool repeats, Action action)
        : m_fireDate(fireDate)
        , m_interval(interval)
        , m_repeats(repeats)
        , m_action(std::move(action))
    {
    }

private:
    friend class MainRunLoop;
    double m_fireDate;
    double m_interval;
    bool m_repeats;
    bool m_valid = true;
    bool m_firing = false;
    uint64_t m_sequence = 0;
    Action m_action;
};

// The 60 Hz frame clock: calls its action once per display frame while it is scheduled
// and not paused. The run loop keeps it alive until invalidate().
class DisplayLink : public std::enable_shared_from_this<DisplayLink> {
public:
    using Action = std::function<void(DisplayLink&)>;
    static constexpr double kFrameDuration = 1.0 / 60.0;

    // Scheduled on the main run loop at once.
    static std::shared_ptr<DisplayLink> create(Action action);

    void invalidate();
    bool isValid() const { return m_valid; }
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }
    // Time of the frame being delivered, and of the next one (loop seconds).
    double timestamp() const { return m_timestamp; }
    double targetTimestamp() const { return m_timestamp + kFrameDuration; }
    double duration() const { return kFrameDuration; }

    explicit DisplayLink(Action action)
        : m_action(std::move(action))
    {
    }

private:
    void schedule();
    Action m_action;
    std::shared_ptr<Timer> m_timer;
    std::shared_ptr<DisplayLink> m_keptWhilePaused;
    double m_timestamp = 0;
    bool m_valid = true;
    bool m_paused = false;
};

class MainRunLoop {
public:
    static MainRunLoop& main();
    // True on the process's main thread (the one that ran static initialisation).
    static bool isMainThread();

    // Queues a block for the main thread; blocks run in the order queued, each in a
    // later pass than the one that queued it. Any thread.
    void dispatchAsync(std::function<void()> block);
    // Runs the block on the main thread and waits for it; inline when called there.
    // What the block throws is thrown here; a block dropped unrun (the loop reset)
    // throws std::future_error. Never call it from a thread the main thread may wait
    // for: the two would wait for each other.
    void dispatchSync(const std::function<void()>& block);
    // Main thread, while it waits for another thread (a notification handler it removes):
    // runs the blocks other threads are waiting for in dispatchSync now, so a thread
    // waiting for the main thread never waits for one that waits for it.
    void runWaitingSyncBlocks();

    // Schedules a timer that first fires `interval` seconds from now. Intervals below
    // 0.1 ms count as 0.1 ms. A repeating timer that falls behind skips missed fires.
    std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats, Timer::Action action);

    // Runs once, when the current pass ends; called outside a pass, at the start of
    // the next pass, before any of its work. This is what makes an "event" for
    // grouping undo registrations.
    void atEndOfPass(std::function<void()> callback);

    double now() const;

    // Hosting --------------------------------------------------------------------
    // Called from any thread when a block is queued onto an empty queue, when the
    // earliest timer moves earlier, or when an end-of-pass callback waits for a pass.
    // Must be quick and must not call back into the loop.
    void setWakeHandler(std::function<void()> handler);
    // When runPending() next has work: now() when blocks are queued, else the earliest
    // timer's fire date; none when idle.
    std::optional<double> nextDeadline() const;
    // One pass: end-of-pass callbacks left from outside a pass, the blocks queued
    // before the pass began, the timers due at now(), then this pass's end-of-pass
    // callbacks.
    void runPending();

    // Test driver ----------------------------------------------------------------
    // Freezes the clock at `start`; time moves only through advance().
    void useFakeClock(double start = 0);
    bool usesFakeClock() const;
    // Moves the fake clock forward, running queued blocks and firing each timer that
    // falls due on the way at its own fire date, earliest first.
    void advance(double seconds);
    // Runs passes until no block is queued and no timer is due.
    void drain();
    // Runs passes until `done` answers true or `timeoutSeconds` of real time pass,
    // sleeping while idle; for waiting on work that background queues post back.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 10);
    // Drops every queued block, timer and callback and returns to the real clock.
    void resetForTesting();

private:
    friend class Timer;
    MainRunLoop() = default;
    void wake();
    void removeTimer(Timer* timer);
    bool hasQueuedBlocks() const;
    std::optional<double> earliestTimer() const;
    void fireDueTimers();
    void runEndOfPassCallbacks(std::vector<std::function<void()>>& list);

    struct SyncBlock;

    mutable std::mutex m_mutex;
    std::condition_variable m_workArrived;
    std::vector<std::shared_ptr<SyncBlock>> m_syncBlocks; // queued by dispatchSync, not yet run
    std::deque<std::function<void()>> m_blocks;
    std::vector<std::shared_ptr<Timer>> m_timers;
    std::vector<std::function<void()>> m_endOfPassOutside;
    std::vector<std::function<void()>> m_endOfPassInside;
    std::function<void()> m_wakeHandler;
    uint64_t m_timerSequence = 0;
    int m_passDepth = 0;
    bool m_fakeClock = false;
    double m_fakeNow = 0;
};
