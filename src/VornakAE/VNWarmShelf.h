#pragma once

// What a unit renders through that is slow to make ready (a stretcher, a resampler):
// made, then warmed up until it allocates nothing more, which takes far longer than a
// press of play may wait, while each graph has units of its own. A unit takes a warm
// one of its format at initialize and puts it back at uninitialize, for the next unit
// of that format; only the first of a format is made and warmed then, or earlier on a
// thread of its own (`prepareAhead`). What a unit takes is its own until it puts it
// back; the unit makes it as good as new (resets it) before rendering.
//
// Threads: any control thread; `take` may wait for the warm-up under way.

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

    // Gives back what `take` gave; the oldest shelved goes when the shelf is full.
    void put(const Format& format, Warm warm)
    {
        Warm dropped; // let go of outside the lock
        std::lock_guard lock(m_mutex);
        --m_lent;
        if (m_shelved.size() >= m_capacity) {
            dropped = std::move(m_shelved.front().second);
            m_shelved.erase(m_shelved.begin());
        }
        m_shelved.emplace_back(format, std::move(warm));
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
            finished = std::move(m_warmer); // done: m_warming is clear
            m_warming = format;
            m_warmer = std::thread([this, format] {
                Warm warm = m_make(format, m_stopping);
                Warm dropped;
                std::lock_guard shelfLock(m_mutex);
                m_warming.reset();
                if (warm && m_shelved.size() < m_capacity)
                    m_shelved.emplace_back(format, std::move(warm));
                else
                    dropped = std::move(warm);
                m_warmed.notify_all();
            });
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
    const Make m_make;
    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_warmed;
    std::vector<std::pair<Format, Warm>> m_shelved;
    size_t m_lent = 0; // taken and not put back yet
    std::optional<Format> m_warming;
    std::thread m_warmer;
    std::atomic<bool> m_stopping { false };
};
