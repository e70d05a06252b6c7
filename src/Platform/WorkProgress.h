#pragma once

// How far one piece of background work has come, and the user's wish to stop it: the
// worker sets the share done and looks at cancelled() between its steps; the interface
// reads fraction() as it goes and calls cancel(). Any thread.

#include <algorithm>
#include <atomic>

class WorkProgress {
public:
    // 0 to 1.
    double fraction() const { return m_fraction.load(std::memory_order_relaxed); }
    void setFraction(double fraction) { m_fraction.store(std::clamp(fraction, 0.0, 1.0), std::memory_order_relaxed); }

    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<double> m_fraction { 0.0 };
    std::atomic<bool> m_cancelled { false };
};
