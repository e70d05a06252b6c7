#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The one transport position of a graph. Every unit that keeps a position (track
// units, recorders, metronome, automation) reads this clock instead of advancing a
// position of its own, so a seek can never land between two units of one cycle.
//
// A seek from any thread is queued; the unit that drives the clock (the graph's root,
// or a unit rendered on its own) applies it at the start of the next cycle, and the
// holders see the new seek generation in that same cycle. The position inside a
// cycle is computed from the last seek and the frames rendered since, never summed
// up cycle by cycle, so it does not drift.
//
// Threads: seek and currentPosition from any thread; beginCycle/endCycle and the
// cycle readers on the render thread only (the renderer's thread offline).

#include <atomic>
#include <cstdint>

// The whole frames in `frames`, forgiving the rounding of seconds x rate: a position
// given as n / rate seconds is frame n, not n - 1.
inline double KRWholeFrames(double frames) { return __builtin_floor(frames + 1e-6); }

class KRTransportClock {
public:
    explicit KRTransportClock(double sampleRate = 0)
        : m_sampleRate(sampleRate)
    {
    }
    KRTransportClock(const KRTransportClock&) = delete;
    KRTransportClock& operator=(const KRTransportClock&) = delete;

    // Control thread, while nothing renders.
    void setSampleRate(double rate) { m_sampleRate = rate; }
    double sampleRate() const { return m_sampleRate; }

    // Any thread. Applied at the start of the next cycle. With `framesAfter`, the clock
    // stands where it would after that many frames rendered since a seek to `seconds`:
    // the same cycleFrame and cyclePosition to the bit, which a seek to the sum in seconds
    // would round otherwise.
    void seek(double seconds, uint64_t framesAfter = 0) noexcept;
    // Any thread: a pending seek's position, else where the next cycle starts.
    double currentPosition() const noexcept;

    // Render thread, by the driving unit. beginCycle applies a pending seek.
    void beginCycle() noexcept;
    void endCycle(uint64_t frames) noexcept;

    // Render thread, inside a cycle.
    // Seconds at the first frame of the cycle.
    double cyclePosition() const noexcept { return m_seekSeconds + double(m_framesSinceSeek) / rate(); }
    // The whole frames in rate x (seek position), plus the frames rendered since the seek.
    uint64_t cycleFrame() const noexcept { return m_seekFrame + m_framesSinceSeek; }
    // Changes with every seek applied; holders compare it with the one they last saw.
    uint64_t seekGeneration() const noexcept { return m_appliedGeneration; }

private:
    double rate() const noexcept { return m_sampleRate > 0 ? m_sampleRate : 44100.0; }

    double m_sampleRate;
    std::atomic<double> m_pendingSeconds { 0.0 };
    std::atomic<uint64_t> m_pendingFramesAfter { 0 };
    std::atomic<uint64_t> m_requestedGeneration { 0 };
    std::atomic<double> m_published { 0.0 };
    std::atomic<uint64_t> m_appliedSeen { 0 }; // the requested generation last applied
    // Render thread.
    uint64_t m_appliedGeneration = 0;
    double m_seekSeconds = 0;
    uint64_t m_seekFrame = 0;
    uint64_t m_framesSinceSeek = 0;
};
