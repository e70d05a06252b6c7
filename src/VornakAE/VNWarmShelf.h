#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// What a unit renders through that is slow to make ready (a stretcher, a resampler):
// made, then warmed up until it allocates nothing more, which takes far longer than a
// press of play may wait, while each graph has units of its own. A unit takes a warm
// one of its format at initialize and puts it back at uninitialize, for the next unit
// of that format; only the first of a format is made and warmed then, or earlier on a
// thread of its own (`prepareAhead`). What a unit takes is its own until it puts it
// back; the unit makes it as good as new (resets it) before rendering.
//
// A unit that starts untouched (it passes its input through as it is) needs none yet:
// it waits on nothing and is lent one (`lend`) as soon as one is shelved, warmed or given
// back, through a slot its render thread empties when it first needs it.
//
// Threads: any control thread; `take` may wait for the warm-up under way; a lent one
// is stored into its slot on any thread.

#include "ThreadName.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

template <class Format, class Warm> class VNWarmShelf {
public:
    using Pointer = typename Warm::pointer;
    // Makes a warm one for a format; empty when it cannot, or when the flag (the
    // shelf going away) is raised meanwhile.
    using Make = std::function<Warm(const Format&, const std::atomic<bool>& stop)>;

    VNWarmShelf(Make make, size_t capacity)
        : m_make(std::move(make))
        , m_capacity(capacity)
    {
    }

    ~VNWarmShelf()
    {
        m_stopping.store(true, std::memory_order_relaxed);
        std::thread warmer;
        {
            std::lock_guard lock(m_mutex);
            warmer = std::move(m_warmer);
        }
        if (warmer.joinable())
            warmer.join();
    }

    VNWarmShelf(const VNWarmShelf&) = delete;
    VNWarmShelf& operator=(const VNWarmShelf&) = delete;

    // A warm one for `format`: a shelved one, the one being warmed (waited for), or one
    // made here. Empty when none can be made.
    Warm take(const Format& format)
    {
        {
            std::unique_lock lock(m_mutex);
            m_warmed.wait(lock, [&] { return m_warming != format; });
            ++m_lent;
            const auto shelved
                = std::find_if(m_shelved.begin(), m_shelved.end(), [&](const auto& s) { return s.first == format; });
            if (shelved != m_shelved.end()) {
                Warm warm = std::move(shelved->second);
                m_shelved.erase(shelved);
                return warm;
            }
        }
        Warm warm = m_make(format, m_stopping);
        if (!warm) {
            std::lock_guard lock(m_mutex);
            --m_lent;
        }
        return warm;
    }

    // A warm one for `format` stored into `slot` (empty until then) without waiting: at
    // once when one is shelved, else when one is warmed (a warm-up starts unless one is
    // under way) or given back. What arrives is the unit's, to put back; `withdraw`
    // before the slot goes.
    void lend(const Format& format, std::atomic<Pointer>* slot)
    {
        std::thread finished;
        {
            std::lock_guard lock(m_mutex);
            ++m_lent;
            const auto shelved
                = std::find_if(m_shelved.begin(), m_shelved.end(), [&](const auto& s) { return s.first == format; });
            if (shelved != m_shelved.end()) {
                slot->store(shelved->second.release(), std::memory_order_release);
                m_shelved.erase(shelved);
                return;
            }
            m_waiting.push_back({ format, slot });
            if (!m_warming)
                finished = startWarming(format);
        }
        if (finished.joinable())
            finished.join();
    }

    // Nothing more is stored into `slot` after this; what it holds stays the unit's.
    void withdraw(std::atomic<Pointer>* slot)
    {
        std::lock_guard lock(m_mutex);
        const auto waiting
            = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& w) { return w.slot == slot; });
        if (waiting != m_waiting.end()) {
            m_waiting.erase(waiting);
            --m_lent;
        }
    }

    // Gives back what `take` or `lend` gave; the oldest shelved goes when the shelf is full.
    void put(const Format& format, Warm warm)
    {
        Warm dropped; // let go of outside the lock
        std::lock_guard lock(m_mutex);
        --m_lent;
        dropped = keep(format, std::move(warm));
    }

    // Starts warming one for `format` on a thread of its own, unless one of that format
    // is shelved, a warm-up is under way, or a unit holds one of any format (what a
    // unit holds comes back; one playback graph follows another).
    void prepareAhead(const Format& format)
    {
        std::thread finished;
        {
            std::lock_guard lock(m_mutex);
            if (m_warming || m_lent > 0 || m_stopping.load(std::memory_order_relaxed)
                || std::any_of(m_shelved.begin(), m_shelved.end(), [&](const auto& s) { return s.first == format; }))
                return;
            finished = startWarming(format);
        }
        if (finished.joinable())
            finished.join();
    }

    // Lets go of everything shelved, once the warm-up under way is done.
    void clear()
    {
        std::vector<std::pair<Format, Warm>> dropped;
        std::unique_lock lock(m_mutex);
        m_warmed.wait(lock, [&] { return !m_warming; });
        dropped.swap(m_shelved);
        lock.unlock();
    }

private:
    struct Waiting {
        Format format;
        std::atomic<Pointer>* slot;
    };

    // With the lock held: a unit waiting for `warm` gets it, else the shelf keeps it;
    // what neither keeps is returned.
    Warm keep(const Format& format, Warm warm)
    {
        const auto waiting
            = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& w) { return w.format == format; });
        if (waiting != m_waiting.end()) {
            waiting->slot->store(warm.release(), std::memory_order_release);
            m_waiting.erase(waiting);
            return nullptr;
        }
        Warm dropped;
        if (m_shelved.size() >= m_capacity) {
            dropped = std::move(m_shelved.front().second);
            m_shelved.erase(m_shelved.begin());
        }
        m_shelved.emplace_back(format, std::move(warm));
        return dropped;
    }

    // With the lock held and no warm-up under way: warms one for `format`, then one for
    // each unit still waiting. Returns the finished warm-up's thread, to join unlocked.
    std::thread startWarming(const Format& format)
    {
        std::thread finished = std::move(m_warmer);
        m_warming = format;
        m_warmer = std::thread([this] {
            nameCurrentThread("VNWarmShelf");
            std::unique_lock lock(m_mutex);
            for (;;) {
                const Format warming = *m_warming;
                lock.unlock();
                Warm warm = m_make(warming, m_stopping);
                lock.lock();
                const bool made = bool(warm);
                Warm dropped; // let go of outside the lock
                if (made)
                    dropped = keep(warming, std::move(warm));
                // Then a unit still waiting; not one for a format that cannot be made
                // (its units go on untouched).
                const auto next = std::find_if(m_waiting.begin(), m_waiting.end(),
                    [&](const Waiting& w) { return made || !(w.format == warming); });
                if (next != m_waiting.end() && !m_stopping.load(std::memory_order_relaxed))
                    m_warming = next->format;
                else
                    m_warming.reset();
                const bool again = m_warming.has_value();
                m_warmed.notify_all();
                lock.unlock();
                dropped.reset();
                if (!again)
                    return;
                lock.lock();
            }
        });
        return finished;
    }

    const Make m_make;
    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_warmed;
    std::vector<std::pair<Format, Warm>> m_shelved;
    std::vector<Waiting> m_waiting;
    size_t m_lent = 0; // taken or lent, and not put back yet
    std::optional<Format> m_warming;
    std::thread m_warmer;
    std::atomic<bool> m_stopping { false };
};
