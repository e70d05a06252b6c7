/*
 * A stereo feedback delay network. Each side passes through a pre-delay and four all-pass
 * diffusers, then feeds eight delay lines. Each line's output goes through a one-pole low pass,
 * the lines are mixed by subtracting a scaled shared sum, and the result is fed back; two
 * orthogonal sign patterns tap the left and right outputs. prepare carves every delay from one
 * zeroed block with power-of-two capacities, so positions wrap by masking. configure turns
 * Settings into line lengths, loss filters and pre-delay, and does nothing until prepare succeeds.
 * process runs sample by sample and clears everything if the state grows without bound.
 */
#include "VNReverbNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Input diffusers, milliseconds, per side: short and mutually prime in samples at
// the usual rates, the right side a little longer than the left so the sides decorrelate.
constexpr double kDiffuserMilliseconds[VNReverbNetwork::kDiffusers] = { 3.1, 4.3, 7.7, 10.9 };
// At 48 kHz the 3.1 ms diffuser is lround(148.8) = 149 samples on the left and lround(159.4) = 159
// on the right.
constexpr double kRightSideStretch = 1.071;
// Which side feeds each line, and with which sign; and the two output patterns,
// orthogonal to each other.
constexpr float kInjectionSign[VNReverbNetwork::kLines] = { 1, 1, -1, 1, 1, -1, -1, -1 };
// The element-wise products of the left and right patterns sum to zero, so the two outputs take
// uncorrelated mixes of the lines.
constexpr float kLeftTap[VNReverbNetwork::kLines] = { 1, -1, 1, -1, 1, -1, 1, -1 };
constexpr float kRightTap[VNReverbNetwork::kLines] = { 1, 1, -1, -1, 1, 1, -1, -1 };
constexpr float kInjectionGain = 0.5f;

// Returns the smallest power of two that is at least n; for example 151 gives 256, and 0 or 1
// gives 1.
uint32_t nextPowerOfTwo(uint64_t n)
{
    uint32_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// NaN or infinity keeps the previous setting.
double finiteOr(double value, double previous) { return std::isfinite(value) ? value : previous; }

// A small deterministic generator for the length jitter: the same seed, the same room.
double jitter(uint32_t seed, uint32_t line)
{
    uint32_t x = seed * 2654435761u + (line + 1) * 2246822519u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // x % 2001 lies in 0..2000, so the result falls in 2001 even steps from -1 to 1.
    return double(x % 2001) / 1000.0 - 1.0; // -1..1
}

} // namespace

bool VNReverbNetwork::prepare(double sampleRate)
{
    // Releases first, so any refusal below leaves the network unprepared.
    release();
    // Refuses rates outside 1 kHz to 1 MHz; NaN fails the test as well.
    if (!(sampleRate >= 1000.0 && sampleRate <= 1.0e6))
        return false;
    m_sampleRate = sampleRate;
    // The 5% margin covers configure's jitter, which stretches a line by at most 4%.
    const uint32_t lineCapacity = nextPowerOfTwo(uint64_t(kLongestLine * sampleRate * 1.05) + 2);
    const uint32_t preCapacity = nextPowerOfTwo(uint64_t(kLongestPreDelay * sampleRate) + 2);
    uint32_t diffuserCapacity[2][kDiffusers];
    size_t total = size_t(lineCapacity) * kLines + size_t(preCapacity) * 2;
    for (int side = 0; side < 2; ++side)
        for (uint32_t d = 0; d < kDiffusers; ++d) {
            const double stretch = side ? kRightSideStretch : 1.0;
            diffuserCapacity[side][d]
                = nextPowerOfTwo(uint64_t(kDiffuserMilliseconds[d] * stretch * sampleRate / 1000.0) + 2);
            total += diffuserCapacity[side][d];
        }
    try {
        // Zero-filled; an allocation failure is caught and reported as false.
        m_memory.assign(total, 0.0f);
    } catch (...) {
        release();
        return false;
    }
    float* next = m_memory.data();
    for (Line& line : m_lines) {
        line = Line {};
        line.data = next;
        line.capacity = lineCapacity;
        next += lineCapacity;
    }
    for (int side = 0; side < 2; ++side) {
        m_preDelay[side] = AllPass { next, preCapacity, 1, 0 };
        next += preCapacity;
        for (uint32_t d = 0; d < kDiffusers; ++d) {
            const double stretch = side ? kRightSideStretch : 1.0;
            const auto length = uint32_t(std::lround(kDiffuserMilliseconds[d] * stretch * sampleRate / 1000.0));
            // The length is at least one sample, so even a low rate gives each diffuser some
            // delay.
            m_diffusers[side][d] = AllPass { next, diffuserCapacity[side][d], std::max(length, 1u), 0 };
            next += diffuserCapacity[side][d];
        }
    }
    m_settings = Settings {};
    Settings settings = m_settings;
    // configure clamps decay to at least 0.01, so a stored 0 never equals a request and the early
    // return cannot skip the first derivation.
    m_settings.decayAtLow = 0; // so that configure computes everything once
    configure(settings);
    return true;
}

void VNReverbNetwork::release()
{
    m_memory.clear();
    m_memory.shrink_to_fit();
    for (Line& line : m_lines)
        line = Line {};
    m_sampleRate = 0;
}

void VNReverbNetwork::configure(const Settings& requested) noexcept
{
    if (!prepared())
        return;
    Settings s;
    s.decayAtLow = std::clamp(finiteOr(requested.decayAtLow, m_settings.decayAtLow), 0.01, 60.0);
    s.decayAtNyquist = std::clamp(finiteOr(requested.decayAtNyquist, m_settings.decayAtNyquist), 0.01, 60.0);
    s.shortestLine = std::clamp(finiteOr(requested.shortestLine, m_settings.shortestLine), 0.001, kLongestLine);
    s.longestLine = std::clamp(finiteOr(requested.longestLine, m_settings.longestLine), 0.001, kLongestLine);
    // Reversed bounds are swapped rather than refused.
    if (s.longestLine < s.shortestLine)
        std::swap(s.longestLine, s.shortestLine);
    s.preDelay = std::clamp(finiteOr(requested.preDelay, m_settings.preDelay), 0.0, kLongestPreDelay);
    s.diffusion = std::clamp(finiteOr(requested.diffusion, m_settings.diffusion), 0.0, 0.9);
    // Taken as is; 0 turns the jitter off.
    s.randomization = requested.randomization;
    s.outputGain
        = std::isfinite(requested.outputGain) ? std::clamp(requested.outputGain, 0.0f, 100.0f) : m_settings.outputGain;
    if (s == m_settings)
        return;
    m_settings = s;

    uint32_t previous = 0;
    for (uint32_t i = 0; i < kLines; ++i) {
        Line& line = m_lines[i];
        const double t = double(i) / double(kLines - 1);
        double seconds = s.shortestLine * std::pow(s.longestLine / s.shortestLine, t);
        if (s.randomization)
            seconds *= 1.0 + 0.04 * jitter(s.randomization, i);
        // Odd, rising lengths: no two lines share a period.
        auto length = uint32_t(seconds * m_sampleRate) | 1u;
        // Forcing at least previous + 2 keeps the odd lengths strictly rising. Capping at capacity
        // - 1 keeps the read offset inside the buffer.
        length = std::clamp<uint32_t>(std::max(length, previous + 2), 1, line.capacity - 1);
        line.length = previous = length;
        // Each pass loses enough that decay-time seconds of passes compound to 10^-3, which is -60
        // dB. For example, 2400 samples at 48 kHz with a 1 s decay gives 10^-0.15, about 0.708.
        const double gainLow = std::pow(10.0, -3.0 * length / (m_sampleRate * s.decayAtLow));
        const double gainHigh = std::pow(10.0, -3.0 * length / (m_sampleRate * s.decayAtNyquist));
        const double ratio = gainHigh / gainLow;
        // The filter is y = feed·x + pole·y. Its gain is feed/(1 - pole) = gainLow at DC and
        // feed/(1 + pole) = gainHigh at Nyquist; equal decays give pole 0.
        const double pole = (1.0 - ratio) / (1.0 + ratio);
        line.pole = float(pole);
        line.feed = float(gainLow * (1.0 - pole));
    }
    for (AllPass& delay : m_preDelay)
        delay.length = std::clamp<uint32_t>(uint32_t(s.preDelay * m_sampleRate), 0, delay.capacity - 1);
    m_diffusion = float(s.diffusion);
    // Each output tap sums eight lines, hence the division by √8.
    m_outputGain = s.outputGain / std::sqrt(float(kLines));
}

void VNReverbNetwork::reset() noexcept
{
    // Clears all delay memory and filter states, but keeps write positions and lengths.
    std::fill(m_memory.begin(), m_memory.end(), 0.0f);
    for (Line& line : m_lines)
        line.lowPassState = 0;
}

bool VNReverbNetwork::process(
    const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint64_t frames) noexcept
{
    // When unprepared, the output is silence and the call still reports success.
    if (!prepared()) {
        std::memset(outLeft, 0, frames * sizeof(float));
        std::memset(outRight, 0, frames * sizeof(float));
        return true;
    }
    const float g = m_diffusion;
    const float mixing = 2.0f / float(kLines);
    for (uint64_t n = 0; n < frames; ++n) {
        float side[2] = { inLeft[n], inRight[n] };
        for (int s = 0; s < 2; ++s) {
            AllPass& pre = m_preDelay[s];
            const uint32_t mask = pre.capacity - 1;
            pre.data[pre.write] = side[s];
            side[s] = pre.data[(pre.write - pre.length) & mask];
            pre.write = (pre.write + 1) & mask;
            for (AllPass& diffuser : m_diffusers[s]) {
                const uint32_t dmask = diffuser.capacity - 1;
                const float delayed = diffuser.data[(diffuser.write - diffuser.length) & dmask];
                // An all-pass step: the output is delayed - g·x, and x + g·y is stored. With g = 0
                // it is a plain delay.
                const float y = delayed - g * side[s];
                diffuser.data[diffuser.write] = side[s] + g * y;
                diffuser.write = (diffuser.write + 1) & dmask;
                side[s] = y;
            }
        }

        float z[kLines];
        float sum = 0.0f, left = 0.0f, right = 0.0f;
        for (uint32_t i = 0; i < kLines; ++i) {
            Line& line = m_lines[i];
            const float y = line.data[(line.write - line.length) & (line.capacity - 1)];
            z[i] = line.lowPassState = line.feed * y + line.pole * line.lowPassState;
            sum += z[i];
            left += kLeftTap[i] * z[i];
            right += kRightTap[i] * z[i];
        }
        // z - (2/N)·Σz is an energy-preserving reflection, so the decay comes only from each
        // line's feed gain.
        sum *= mixing;
        for (uint32_t i = 0; i < kLines; ++i) {
            Line& line = m_lines[i];
            // Line i takes side i % 2, so even lines take the left side and odd lines the right,
            // each with its injection sign.
            line.data[line.write] = z[i] - sum + kInjectionSign[i] * kInjectionGain * side[i % 2];
            line.write = (line.write + 1) & (line.capacity - 1);
        }
        outLeft[n] = left * m_outputGain;
        outRight[n] = right * m_outputGain;
    }

    float energy = 0.0f;
    for (const Line& line : m_lines)
        energy += std::fabs(line.lowPassState);
    // A NaN sum fails this test too. A blown-up or NaN state clears the network, silences the
    // block and returns false.
    if (!(energy < 1.0e18f)) {
        reset();
        std::memset(outLeft, 0, frames * sizeof(float));
        std::memset(outRight, 0, frames * sizeof(float));
        return false;
    }
    return true;
}
