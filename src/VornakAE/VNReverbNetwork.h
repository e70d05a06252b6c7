#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The engine's reverberator: a stereo feedback delay network of our own design.
//
// Signal path, per channel pair:
//   input -> pre-delay -> four series all-pass diffusers per side -> injected into
//   eight delay lines -> each line through an absorption filter -> a Householder
//   mixing matrix (lossless: it only redistributes energy) -> back into the lines.
//   The outputs tap the filtered lines with two orthogonal sign patterns.
//
// Decay: each line's absorption filter is a one-pole low-pass whose gain at 0 Hz
// makes that line lose 60 dB in `decayAtLow` seconds and whose gain at Nyquist does
// the same in `decayAtNyquist` seconds. Both gains are below 1 for every finite
// setting and the matrix is orthogonal, so the network is stable whatever it is given.
//
// Threads: `prepare` and `release` on the control thread (all memory is allocated
// there, for the longest lines `configure` may ask for); `configure`, `reset` and
// `process` on the render thread, allocation-free.

#include <cstdint>
#include <vector>

class VNReverbNetwork {
public:
    static constexpr uint32_t kLines = 8;
    static constexpr uint32_t kDiffusers = 4;
    // The longest line and pre-delay `configure` accepts, seconds.
    static constexpr double kLongestLine = 1.0;
    static constexpr double kLongestPreDelay = 0.25;

    struct Settings {
        double decayAtLow = 1.8; // seconds to -60 dB at 0 Hz
        double decayAtNyquist = 0.9; // seconds to -60 dB at Nyquist
        double shortestLine = 0.021; // seconds; the lines spread geometrically between these
        double longestLine = 0.057;
        double preDelay = 0.012; // seconds
        double diffusion = 0.62; // all-pass gain of the input diffusers, 0..0.9
        uint32_t randomization = 1; // line lengths jitter with this seed (0: none)
        float outputGain = 1.0f;
        bool operator==(const Settings&) const = default;
    };

    // Control thread. False when memory cannot be had or the rate is not usable.
    bool prepare(double sampleRate);
    void release();
    bool prepared() const { return !m_memory.empty(); }

    // Render thread. Values out of their ranges are clamped; ones that are not finite
    // keep the previous setting. Keeps the network's state.
    void configure(const Settings& settings) noexcept;
    // Render thread. Silences the network.
    void reset() noexcept;
    // Render thread: the reverberated (wet only) signal of `frames` frames. Input and
    // output may be the same buffers. When the state stops being finite (input far
    // beyond any audio level) the network is reset, the block is silent and the
    // answer is false.
    bool process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint64_t frames) noexcept;

private:
    struct Line {
        float* data = nullptr;
        uint32_t capacity = 0; // power of two
        uint32_t length = 1; // frames of delay in use
        uint32_t write = 0;
        float lowPassState = 0;
        float feed = 0; // k (1 - p)
        float pole = 0; // p
    };
    struct AllPass {
        float* data = nullptr;
        uint32_t capacity = 0;
        uint32_t length = 1;
        uint32_t write = 0;
    };

    double m_sampleRate = 0;
    std::vector<float> m_memory;
    Line m_lines[kLines];
    AllPass m_diffusers[2][kDiffusers];
    AllPass m_preDelay[2]; // used as plain delays
    float m_diffusion = 0.62f;
    float m_outputGain = 1.0f;
    Settings m_settings;
};
