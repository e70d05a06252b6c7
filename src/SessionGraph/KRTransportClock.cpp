/*
 * Queues seeks from any thread and applies them on the render thread at a cycle's start. seek
 * writes the pending values, then bumps the requested generation with release. beginCycle acquires
 * it, copies the seek into render-thread state, publishes the position, then records that
 * generation as applied. Until then, currentPosition reports the pending seek.
 */
#include "KRTransportClock.h"

#include <cmath>

void KRTransportClock::seek(double seconds, uint64_t framesAfter) noexcept
{
    // A NaN or infinite position is dropped, queuing nothing.
    if (!std::isfinite(seconds))
        return;
    m_pendingSeconds.store(seconds, std::memory_order_relaxed);
    m_pendingFramesAfter.store(framesAfter, std::memory_order_relaxed);
    m_requestedGeneration.fetch_add(1, std::memory_order_release);
}

double KRTransportClock::currentPosition() const noexcept
{
    // Example: a pending seek to 2 s with 4410 frames after, at 44100 Hz, reads 2.1 s.
    if (m_requestedGeneration.load(std::memory_order_acquire) != m_appliedSeen.load(std::memory_order_acquire))
        return m_pendingSeconds.load(std::memory_order_relaxed)
            + double(m_pendingFramesAfter.load(std::memory_order_relaxed)) / rate();
    return m_published.load(std::memory_order_relaxed);
}

void KRTransportClock::beginCycle() noexcept
{
    const uint64_t requested = m_requestedGeneration.load(std::memory_order_acquire);
    if (requested == m_appliedSeen.load(std::memory_order_relaxed))
        return;
    const double seconds = m_pendingSeconds.load(std::memory_order_relaxed);
    m_seekSeconds = seconds;
    const double frame = KRWholeFrames(seconds * rate());
    // A negative seek starts at frame 0, while m_seekSeconds keeps the negative value.
    m_seekFrame = frame > 0 ? uint64_t(frame) : 0;
    m_framesSinceSeek = m_pendingFramesAfter.load(std::memory_order_relaxed);
    ++m_appliedGeneration;
    m_published.store(cyclePosition(), std::memory_order_relaxed);
    // Stored after m_published, so a reader who sees the generations match also reads the new
    // position.
    m_appliedSeen.store(requested, std::memory_order_release);
}

void KRTransportClock::endCycle(uint64_t frames) noexcept
{
    m_framesSinceSeek += frames;
    m_published.store(cyclePosition(), std::memory_order_relaxed);
}
