#pragma once

// Reduced waveform data of one channel of an audio segment: a run of pixel columns, each one
// packed minimum/maximum pair, covering a stretch of the segment's time. A line is made on the
// main thread, filled once on the waveform queue and then marked ready; the main thread reads
// its values only after it saw the ready flag (acquire), which the filler sets after the last
// value (release). A line is released on the main thread only (its tile is the atlas's).

#include "KRGLAtlas.h"
#include "VNTimeRange.h"

#include <atomic>
#include <cstdint>
#include <vector>

// Maximum in the high byte, minimum in the low byte, both signed on a scale of +-127.
using KRAudioCacheLineSample = uint16_t;

class KRAudioCacheLine {
public:
    explicit KRAudioCacheLine(VNTimeRange range)
        : m_range(range)
    {
    }

    // Seconds from the segment's start.
    VNTimeRange range() const { return m_range; }

    bool ready() const { return m_ready.load(std::memory_order_acquire); }
    void setReady(bool ready) { m_ready.store(ready, std::memory_order_release); }

    // The filler only, before the line is ready.
    void appendSample(KRAudioCacheLineSample sample) { m_samples.push_back(sample); }
    void reserve(std::size_t count) { m_samples.reserve(count); }
    // Once ready.
    const KRAudioCacheLineSample* samples() const { return m_samples.data(); }
    std::size_t sampleCount() const { return m_samples.size(); }

    // Main thread: the line's picture in the atlas, made when it is first drawn in a frame and
    // kept while the line lives (a line's values never change once ready).
    KRGLAtlas::Tile& tile() const { return m_tile; }

    static KRAudioCacheLineSample pack(int8_t minimum, int8_t maximum)
    {
        return KRAudioCacheLineSample((uint8_t(maximum) << 8) | uint8_t(minimum));
    }
    static int8_t minimum(KRAudioCacheLineSample value) { return int8_t(value & 0xFF); }
    static int8_t maximum(KRAudioCacheLineSample value) { return int8_t(value >> 8); }

private:
    VNTimeRange m_range;
    std::vector<KRAudioCacheLineSample> m_samples;
    std::atomic<bool> m_ready { false };
    mutable KRGLAtlas::Tile m_tile;
};

// Peak reducers, one per sample format. They read c frames from frame s of a channel of
// frameCount frames and append one packed pair per window of n + 1 frames (consecutive windows
// share their edge frame; an unfinished last window is appended too). Frames before 0 or past
// the channel's end read as silence, as playback hears them. Values beyond full scale clamp to
// +-127. Nothing is read from a channel without frames. The samples need not be aligned to
// their size: a WAV file's data starts at any even byte (46 in a segment file).
void KRReducePeaksInt8(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line);
void KRReducePeaksInt16(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line);
// Signed 8.24 fixed point in 32 bits.
void KRReducePeaksInt24(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line);
void KRReducePeaksFloat(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line);
