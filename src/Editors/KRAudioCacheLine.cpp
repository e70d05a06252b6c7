/*
 * Brings samples of each format down to signed bytes on a +-127 scale and appends one packed
 * minimum/maximum pair per window to a cache line.
 */
#include "KRAudioCacheLine.h"

#include "VNSampleRule.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

int8_t clamped(int64_t value) { return int8_t(std::clamp<int64_t>(value, -127, 127)); }

int8_t valueOf(int8_t v) { return clamped(v); }
// Example: 32767 maps to 127, 16384 to 63, and -32768 truncates to -127.
int8_t valueOf(int16_t v) { return clamped(int64_t(v) * 127 / 32767); }
// In 8.24, 16777216 is 1.0, which maps to 127.
int8_t valueOf(int32_t v) { return clamped(int64_t(v) * 127 / 16777216); }
// Limiting to +-1e6 before the integer conversion keeps huge values within int64's range.
int8_t valueOf(float v) { return clamped(int64_t(std::clamp(double(v) * 127, -1e6, 1e6))); }

template <class T>
void reduce(const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line)
{
    if (c <= 0 || frameCount <= 0 || !samples)
        return;
    const auto* bytes = static_cast<const unsigned char*>(samples);
    const auto at = [&](int64_t k) {
        const int64_t i = s + k;
        T v = 0;
        // memcpy makes no alignment demand, and frames outside 0..frameCount stay 0.
        if (i >= 0 && i < frameCount)
            std::memcpy(&v, bytes + i * int64_t(sizeof(T)), sizeof(T)); // unaligned in the file
        // A corrupt sample (VNSampleRule) plays as silence, and is drawn so: not as a
        // full-scale spike (1e30, an infinity), nor as a column a leading NaN holds flat.
        if constexpr (std::is_floating_point_v<T>)
            if (VNSampleRule::isCorrupt(v))
                v = 0;
        return v;
    };
    // The first frame seeds both extremes, so the first window is not biased towards 0.
    T minimum = at(0);
    T maximum = minimum;
    int64_t counter = 0;
    for (int64_t k = 0; k < c; ++k) {
        const T v = at(k);
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
        // Example with n = 2 and c = 5: frames 0 to 2 are appended at k = 2 and the window
        // restarts from frame 2. Frames 2 to 4 are appended after the loop.
        if (counter < n) {
            ++counter;
        } else {
            line.appendSample(KRAudioCacheLine::pack(valueOf(minimum), valueOf(maximum)));
            counter = 0;
            minimum = maximum = v;
        }
    }
    if (counter > 0)
        line.appendSample(KRAudioCacheLine::pack(valueOf(minimum), valueOf(maximum)));
}

} // namespace

void KRReducePeaksInt8(const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line)
{
    reduce<int8_t>(samples, frameCount, s, c, n, line);
}

void KRReducePeaksInt16(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line)
{
    reduce<int16_t>(samples, frameCount, s, c, n, line);
}

void KRReducePeaksInt24(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line)
{
    reduce<int32_t>(samples, frameCount, s, c, n, line);
}

void KRReducePeaksFloat(
    const void* samples, int64_t frameCount, int64_t s, int64_t c, int64_t n, KRAudioCacheLine& line)
{
    reduce<float>(samples, frameCount, s, c, n, line);
}
