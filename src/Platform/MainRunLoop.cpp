/*
 * Implements the main queue, timers, dispatchSync, end-of-pass callbacks and the Timer and
 * DisplayLink objects, all under one mutex. Producers on any thread append under the lock and call
 * wake(), which notifies the condition variable and the host's handler. runPending swaps the work
 * out under the lock and runs it unlocked, so blocks and actions may queue more. A fake clock
 * replaces the monotonic one when tests drive the loop through advance, drain and runUntil.
 */
#include "MainRunLoop.h"

#include "Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace {

// Static initialisation runs on the process's main thread.
const std::thread::id g_mainThread = std::this_thread::get_id();

constexpr double kMinimumInterval = 0.0001;
// A block that keeps queueing itself would otherwise spin drain() forever.
constexpr int kMaxDrainPasses = 1000000;

double realNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Timer ------------------------------------------------------------------------------

void Timer::invalidate()
{
    if (!m_valid)
        return;
    m_valid = false;
    MainRunLoop::main().removeTimer(this);
    // Dropping the action releases what it captures; not while it is running.
    if (!m_firing)
        m_action = nullptr;
}

// DisplayLink -------------------------------------------------------------------------

std::shared_ptr<DisplayLink> DisplayLink::create(Action action)
{
    auto link = std::make_shared<DisplayLink>(std::move(action));
    link->schedule();
    return link;
}

void DisplayLink::schedule()
{
    // The timer's action holds the link: the run loop keeps a scheduled link alive.
    m_timer = MainRunLoop::main().scheduleTimer(kFrameDuration, true, [self = shared_from_this()](Timer&) {
        self->m_timestamp = MainRunLoop::main().now();
        if (self->m_action)
            self->m_action(*self);
    });
}

void DisplayLink::invalidate()
{
    if (!m_valid)
        return;
    m_valid = false;
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // Drops the self-reference a paused link holds, so the link can be destroyed once its owners
    // let go.
    m_keptWhilePaused.reset();
}

void DisplayLink::setPaused(bool paused)
{
    if (paused == m_paused || !m_valid)
        return;
    m_paused = paused;
    if (paused) {
        // A paused link stays on the run loop, as a scheduled one does.
        m_keptWhilePaused = shared_from_this();
        // Resuming does not revive this timer; schedule() makes a fresh one, first firing a frame
        // after the resume.
        m_timer->invalidate();
        m_timer.reset();
    } else {
        schedule();
        m_keptWhilePaused.reset();
    }
}

// MainRunLoop -------------------------------------------------------------------------

MainRunLoop& MainRunLoop::main()
{
    // Never destroyed: blocks and timers may still be queued at exit.
    static MainRunLoop* loop = new MainRunLoop;
    return *loop;
}

bool MainRunLoop::isMainThread() { return std::this_thread::get_id() == g_mainThread; }

double MainRunLoop::now() const
{
    std::lock_guard lock(m_mutex);
    return m_fakeClock ? m_fakeNow : realNow();
}

void MainRunLoop::wake()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        // The handler is copied under the lock and called without it, so setWakeHandler can
        // replace it while another thread wakes.
        handler = m_wakeHandler;
    }
    m_workArrived.notify_all();
    if (handler)
        handler();
}

void MainRunLoop::setWakeHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_wakeHandler = std::move(handler);
}

void MainRunLoop::dispatchAsync(std::function<void()> block)
{
    bool wasEmpty;
    {
        std::lock_guard lock(m_mutex);
        // Only a block that lands on an empty queue wakes the host; later blocks only notify
        // runUntil's wait.
        wasEmpty = m_blocks.empty();
        m_blocks.push_back(std::move(block));
    }
    if (wasEmpty)
        wake();
    else
        m_workArrived.notify_all();
}

struct MainRunLoop::SyncBlock {
    std::function<void()> run;
    std::atomic<bool> taken { false };
};

void MainRunLoop::dispatchSync(const std::function<void()>& block)
{
    if (isMainThread()) {
        block();
        return;
    }
    // The block owns the promise: dropped unrun, it breaks it and the waiter wakes.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto sync = std::make_shared<SyncBlock>();
    // `block` is captured by reference. dispatchSync does not return until finished.get() ends,
    // which needs this lambda to run or be destroyed.
    sync->run = [&block, done = std::move(done)] {
        try {
            block();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    };
    {
        std::lock_guard lock(m_mutex);
        m_syncBlocks.push_back(sync);
    }
    // Run by the queue or by a main thread waiting for this one, whichever comes first.
    dispatchAsync([this, weak = std::weak_ptr<SyncBlock>(sync)] {
        std::shared_ptr<SyncBlock> waiting;
        {
            std::lock_guard lock(m_mutex);
            waiting = weak.lock();
            std::erase(m_syncBlocks, waiting);
        }
        if (waiting && !waiting->taken.exchange(true))
            waiting->run();
    });
    // This thread's reference is dropped so that, if resetForTesting discards both holders, the
    // promise is destroyed and finished.get() throws.
    sync.reset();
    finished.get();
}

void MainRunLoop::runWaitingSyncBlocks()
{
    std::vector<std::shared_ptr<SyncBlock>> waiting;
    {
        std::lock_guard lock(m_mutex);
        // After the swap, the weak-pointer blocks still in the queue find nothing to run. The
        // blocks taken here run outside the lock.
        waiting.swap(m_syncBlocks);
    }
    for (const auto& block : waiting)
        if (!block->taken.exchange(true))
            block->run();
}

std::shared_ptr<Timer> MainRunLoop::scheduleTimer(double interval, bool repeats, Timer::Action action)
{
    // The comparison is negated so that NaN also takes the floor; for example, 0 or -1 becomes
    // 0.0001.
    if (!(interval >= kMinimumInterval))
        interval = kMinimumInterval;
    bool earliest;
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(m_mutex);
        const double fireDate = (m_fakeClock ? m_fakeNow : realNow()) + interval;
        timer = std::make_shared<Timer>(fireDate, interval, repeats, std::move(action));
        // The sequence orders timers with equal fire dates: the one scheduled first fires first.
        timer->m_sequence = ++m_timerSequence;
        // The host is woken only when no existing timer fires at or before this one, that is, when
        // the next deadline moves earlier.
        earliest = std::none_of(
            m_timers.begin(), m_timers.end(), [&](const auto& other) { return other->m_fireDate <= fireDate; });
        m_timers.push_back(timer);
    }
    if (earliest)
        wake();
    return timer;
}

void MainRunLoop::removeTimer(Timer* timer)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_timers, [&](const auto& t) { return t.get() == timer; });
}

void MainRunLoop::atEndOfPass(std::function<void()> callback)
{
    bool outside;
    {
        std::lock_guard lock(m_mutex);
        // Outside a pass, the callback waits for the start of the next pass, which has to be
        // requested by waking. Inside a pass, this pass runs it when it ends.
        outside = m_passDepth == 0;
        (outside ? m_endOfPassOutside : m_endOfPassInside).push_back(std::move(callback));
    }
    if (outside)
        wake();
}

bool MainRunLoop::hasQueuedBlocks() const
{
    std::lock_guard lock(m_mutex);
    return !m_blocks.empty();
}

std::optional<double> MainRunLoop::earliestTimer() const
{
    std::lock_guard lock(m_mutex);
    std::optional<double> earliest;
    for (const auto& timer : m_timers)
        if (!earliest || timer->m_fireDate < *earliest)
            earliest = timer->m_fireDate;
    return earliest;
}

std::optional<double> MainRunLoop::nextDeadline() const
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_blocks.empty() || !m_endOfPassOutside.empty())
            return m_fakeClock ? m_fakeNow : realNow();
    }
    return earliestTimer();
}

void MainRunLoop::runEndOfPassCallbacks(std::vector<std::function<void()>>& list)
{
    // The list is swapped out repeatedly until it is empty, so callbacks that other callbacks add
    // also run in this pass.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(list);
        }
        if (batch.empty())
            return;
        for (auto& callback : batch)
            callback();
    }
}

void MainRunLoop::fireDueTimers()
{
    // The due set is fixed at the pass's now(). A timer an action schedules fires at least its
    // interval later, so it waits for a later pass.
    const double current = now();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& timer : m_timers)
            if (timer->m_fireDate <= current)
                due.push_back(timer);
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a->m_fireDate != b->m_fireDate ? a->m_fireDate < b->m_fireDate : a->m_sequence < b->m_sequence;
    });
    for (const auto& timer : due) {
        // An earlier action may have invalidated it.
        if (!timer->m_valid)
            continue;
        if (timer->m_repeats) {
            double next = timer->m_fireDate + timer->m_interval;
            // Missed fires are skipped. With fire date 10, interval 1 and current time 13.5, next
            // is 11, which becomes 11 + floor(2.5 + 1) * 1 = 14.
            if (next <= current)
                next += std::floor((current - next) / timer->m_interval + 1) * timer->m_interval;
            std::lock_guard lock(m_mutex);
            timer->m_fireDate = next;
        } else {
            // A one-shot timer becomes invalid before its action runs, so the action sees
            // isValid() as false and may reschedule freely.
            timer->m_valid = false;
            removeTimer(timer.get());
        }
        timer->m_firing = true;
        if (timer->m_action)
            timer->m_action(*timer);
        timer->m_firing = false;
        if (!timer->m_valid)
            timer->m_action = nullptr;
    }
}

void MainRunLoop::runPending()
{
    std::deque<std::function<void()>> blocks;
    bool outermost;
    {
        std::lock_guard lock(m_mutex);
        // Only the outermost pass runs end-of-pass callbacks. A runPending nested inside a block
        // only runs blocks and timers.
        outermost = m_passDepth++ == 0;
        blocks.swap(m_blocks);
    }
    if (outermost)
        runEndOfPassCallbacks(m_endOfPassOutside);
    for (auto& block : blocks)
        block();
    blocks.clear();
    fireDueTimers();
    if (outermost)
        runEndOfPassCallbacks(m_endOfPassInside);
    std::lock_guard lock(m_mutex);
    --m_passDepth;
}

void MainRunLoop::useFakeClock(double start)
{
    std::lock_guard lock(m_mutex);
    m_fakeClock = true;
    m_fakeNow = start;
}

bool MainRunLoop::usesFakeClock() const
{
    std::lock_guard lock(m_mutex);
    return m_fakeClock;
}

void MainRunLoop::advance(double seconds)
{
    const double target = now() + std::max(0.0, seconds);
    for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
        runPending();
        if (hasQueuedBlocks())
            continue;
        const std::optional<double> next = earliestTimer();
        // Each step moves the fake clock to the next due timer, so that timer fires at its own
        // date. With target 5 and timers at 2 and 4, passes run at 2 and 4, and then the clock
        // jumps to 5.
        if (!next || *next > target)
            break;
        std::lock_guard lock(m_mutex);
        if (m_fakeClock)
            m_fakeNow = std::max(m_fakeNow, *next);
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_fakeClock)
            m_fakeNow = std::max(m_fakeNow, target);
    }
    drain();
}

void MainRunLoop::drain()
{
    for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
        runPending();
        const std::optional<double> next = nextDeadline();
        // Stops once nothing is due by the current time; with the real clock, timers in the future
        // are left for later passes.
        if (!next || *next > now())
            return;
    }
    logLine("MainRunLoop: work keeps queueing itself; drain stopped");
}

bool MainRunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeoutSeconds));
    for (;;) {
        runPending();
        if (done())
            return true;
        if (steady_clock::now() >= deadline)
            return false;
        std::unique_lock lock(m_mutex);
        auto wakeAt = deadline;
        // With a fake clock, waiting never brings a timer due, so only the deadline and the 20 ms
        // nap bound the sleep.
        if (!m_fakeClock) {
            for (const auto& timer : m_timers) {
                const auto at = steady_clock::now()
                    + duration_cast<steady_clock::duration>(
                        duration<double>(std::max(0.0, timer->m_fireDate - realNow())));
                wakeAt = std::min(wakeAt, at);
            }
        }
        // Bounded naps also cover a `done` that turns true without any queued block.
        wakeAt = std::min(wakeAt, steady_clock::now() + milliseconds(20));
        // The predicate is checked under the mutex, so a block queued just before the wait still
        // ends it at once.
        m_workArrived.wait_until(lock, wakeAt, [&] { return !m_blocks.empty() || !m_endOfPassOutside.empty(); });
    }
}

void MainRunLoop::resetForTesting()
{
    std::vector<std::shared_ptr<Timer>> timers;
    std::vector<std::shared_ptr<SyncBlock>> syncBlocks;
    std::deque<std::function<void()>> blocks;
    std::vector<std::function<void()>> outside, inside;
    {
        std::lock_guard lock(m_mutex);
        timers.swap(m_timers);
        blocks.swap(m_blocks);
        syncBlocks.swap(m_syncBlocks);
        outside.swap(m_endOfPassOutside);
        inside.swap(m_endOfPassInside);
        m_wakeHandler = nullptr;
        m_fakeClock = false;
        m_fakeNow = 0;
    }
    // The swapped-out work is released at return, outside the lock. Dropping the sync blocks
    // destroys their promises, so threads waiting in dispatchSync get std::future_error.
    for (const auto& timer : timers) {
        timer->m_valid = false;
        timer->m_action = nullptr;
    }
}
