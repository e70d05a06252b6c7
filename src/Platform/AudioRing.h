#pragma once

// A bounded ring of non-interleaved float audio between one producer and one
// consumer, which may be two threads (the device's and a JACK client's) or the
// same one. Storage is allocated by `allocate` on the control thread before the
// ring is shared; `write`, `read` and `skip` never allocate, lock or block, so
// either side may be a real-time thread. A full ring takes what fits and an empty
// one gives what it has: the caller decides whether to pad, drop and count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

class AudioRing {
public:
    AudioRing() = default;
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    // Control thread, while neither side runs. Holds at least `minimumFrames` frames.
    void allocate(uint32_t channels, size_t minimumFrames)
    {
        size_t capacity = 1;
        while (capacity < minimumFrames)
            capacity <<= 1;
        m_channels = channels;
        m_mask = capacity - 1;
        m_storage.assign(size_t(channels) * capacity, 0.0f);
        reset();
    }

    // Control thread, while neither side runs: empties the ring.
    void reset()
    {
        m_writePosition.store(0, std::memory_order_relaxed);
        m_readPosition.store(0, std::memory_order_relaxed);
    }

    uint32_t channels() const { return m_channels; }
    size_t capacity() const { return m_storage.empty() ? 0 : m_mask + 1; }

    // Either side; exact on the side that calls it, a lower bound on the other.
    size_t readable() const
    {
        return size_t(m_writePosition.load(std::memory_order_acquire) - m_readPosition.load(std::memory_order_acquire));
    }
    size_t writable() const { return capacity() - readable(); }

    // Producer. Copies up to `frames` frames, one pointer per ring channel (a null
    // pointer writes zeros). Returns the frames written.
    size_t write(const float* const* source, size_t frames)
    {
        const uint64_t writeAt = m_writePosition.load(std::memory_order_relaxed);
        const uint64_t readAt = m_readPosition.load(std::memory_order_acquire);
        const size_t count = std::min(frames, capacity() - size_t(writeAt - readAt));
        for (uint32_t c = 0; c < m_channels; ++c)
            copyIn(c, writeAt, source ? source[c] : nullptr, count);
        m_writePosition.store(writeAt + count, std::memory_order_release);
        return count;
    }

    // Producer: up to `frames` frames of silence.
    size_t writeSilence(size_t frames) { return write(nullptr, frames); }

    // Consumer. Copies up to `frames` frames into one pointer per ring channel (a
    // null pointer discards that channel). Returns the frames read.
    size_t read(float* const* destination, size_t frames)
    {
        const uint64_t readAt = m_readPosition.load(std::memory_order_relaxed);
        const uint64_t writeAt = m_writePosition.load(std::memory_order_acquire);
        const size_t count = std::min(frames, size_t(writeAt - readAt));
        if (destination)
            for (uint32_t c = 0; c < m_channels; ++c)
                copyOut(c, readAt, destination[c], count);
        m_readPosition.store(readAt + count, std::memory_order_release);
        return count;
    }

    // Consumer: drops up to `frames` of the oldest frames. Returns the frames dropped.
    size_t skip(size_t frames) { return read(nullptr, frames); }

private:
    float* channel(uint32_t c) { return m_storage.data() + size_t(c) * capacity(); }

    void copyIn(uint32_t c, uint64_t position, const float* source, size_t count)
    {
        const size_t start = size_t(position) & m_mask;
        const size_t first = std::min(count, capacity() - start);
        float* base = channel(c);
        if (source) {
            std::memcpy(base + start, source, first * sizeof(float));
            std::memcpy(base, source + first, (count - first) * sizeof(float));
        } else {
            std::fill_n(base + start, first, 0.0f);
            std::fill_n(base, count - first, 0.0f);
        }
    }

    void copyOut(uint32_t c, uint64_t position, float* destination, size_t count)
    {
        if (!destination)
            return;
        const size_t start = size_t(position) & m_mask;
        const size_t first = std::min(count, capacity() - start);
        const float* base = channel(c);
        std::memcpy(destination, base + start, first * sizeof(float));
        std::memcpy(destination + first, base, (count - first) * sizeof(float));
    }

    uint32_t m_channels = 0;
    size_t m_mask = 0;
    std::vector<float> m_storage;
    alignas(64) std::atomic<uint64_t> m_writePosition { 0 };
    alignas(64) std::atomic<uint64_t> m_readPosition { 0 };
};
