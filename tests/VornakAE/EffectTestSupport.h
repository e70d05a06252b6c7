#pragma once

// Sources and a block renderer shared by the effect tests.

#include "EngineTestSupport.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace EngineTest {

// Unit impulses (one sample of `height` on every channel) every `period` frames from `offset`.
class ImpulseTrain : public VNAudioUnit {
public:
    ImpulseTrain(const StreamDescription& format, uint64_t period, uint64_t offset, float height = 1.0f)
        : m_period(period)
        , m_offset(offset)
        , m_height(height)
    {
        setOutputStreamFormat(&format);
    }
    bool isImpulse(uint64_t n) const { return n >= m_offset && (n - m_offset) % m_period == 0; }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        const VNSampleKind kind = VNSampleFormat::kindOf(*outputStreamFormat());
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            float samples[kVNMaximumFramesPerSlice];
            for (uint64_t i = 0; i < frames; ++i)
                samples[i] = isImpulse(position + i) ? m_height : 0.0f;
            VNSampleFormat::fromFloat(kind, samples, io->buffers[c].data, 1, frames);
        }
        position += frames;
        return 0;
    }
    uint64_t position = 0;

private:
    uint64_t m_period, m_offset;
    float m_height;
};

// Renders `total` frames in blocks of `block` and returns each channel as float.
inline std::vector<std::vector<float>> renderAll(VNAudioUnit& unit, uint32_t channels, uint64_t total, uint64_t block)
{
    const StreamDescription& format = *unit.outputStreamFormat();
    const VNSampleKind kind = VNSampleFormat::kindOf(format);
    const uint32_t bytes = VNSampleFormat::bytesPerSample(kind);
    std::vector<std::vector<float>> result(channels, std::vector<float>(total));
    Buffers out(channels, block, bytes);
    for (uint64_t done = 0; done < total;) {
        const uint64_t frames = std::min(block, total - done);
        out.reset(frames, bytes);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(unit, &out.list, frames, &flags), 0);
        for (uint32_t c = 0; c < channels; ++c)
            VNSampleFormat::toFloat(kind, out.list.buffers[c].data, 1, result[c].data() + done, frames);
        done += frames;
    }
    return result;
}

// Seconds for the energy-decay curve (backward-integrated squared response) to
// fall from -5 dB to -35 dB, times two: the reverberation time (T30). 0 when the
// response does not fall that far.
inline double reverberationTime(const std::vector<std::vector<float>>& response, double rate)
{
    const size_t n = response[0].size();
    std::vector<double> remaining(n + 1, 0.0);
    for (size_t i = n; i-- > 0;) {
        double square = 0;
        for (const auto& channel : response)
            square += double(channel[i]) * channel[i];
        remaining[i] = remaining[i + 1] + square;
    }
    if (!(remaining[0] > 0))
        return 0;
    auto crossing = [&](double decibels) -> double {
        const double level = remaining[0] * std::pow(10.0, decibels / 10.0);
        for (size_t i = 0; i < n; ++i)
            if (remaining[i] <= level)
                return double(i) / rate;
        return -1;
    };
    const double start = crossing(-5), end = crossing(-35);
    return start < 0 || end < 0 ? 0 : 2.0 * (end - start);
}

inline double energy(const std::vector<std::vector<float>>& response, double from, double to, double rate)
{
    double sum = 0;
    for (const auto& channel : response)
        for (size_t i = size_t(from * rate); i < std::min(channel.size(), size_t(to * rate)); ++i)
            sum += double(channel[i]) * channel[i];
    return sum;
}

// The frequency of a steady tone between two frames, from its rising zero crossings
// (interpolated between samples); 0 with fewer than two crossings.
inline double toneFrequency(const std::vector<float>& x, size_t from, size_t to, double rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : double(crossings - 1) * rate / (last - first);
}

// Attaches `source` to `unit`, then initialises and starts it.
template <class Unit>
std::shared_ptr<Unit> connected(std::shared_ptr<Unit> unit, const std::shared_ptr<VNAudioUnit>& source)
{
    EXPECT_TRUE(unit->attach(source));
    EXPECT_TRUE(unit->initialize());
    EXPECT_TRUE(unit->start());
    return unit;
}

} // namespace EngineTest
