#pragma once

// Runs the shared I/O unit on the null device, free-running, for tests: feeds a
// known signal as the captured input, records what the device would play from the
// first cycle that plays a graph handed over to it (the device plays silence from
// its opening until then), and holds a real-time guard around every device cycle.

#include "AudioSession.h"
#include "RealtimeGuard.h"
#include "VNInputOutputAudioUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace DeviceTest {

// What the null device captures: exact in float and in 16-bit, distinct per channel.
inline float inputSample(uint64_t frame, uint32_t channel)
{
    const float value = float(int64_t(frame % 30000) - 15000) / 32768.0f;
    return channel == 0 ? value : -value;
}

// A slow ramp: any lost or repeated frame shows, also after resampling, which
// keeps a straight line straight.
inline float rampSample(uint64_t frame, uint32_t channel)
{
    const float value = float(double(frame) * (0.01 / 48000.0));
    return channel == 0 ? value : -value;
}

// A unit whose render can be made to hang, as a unit stuck in a device cycle does, and
// that notes whether a render went on after it was stopped or uninitialised.
template <typename Unit> class Hanging : public Unit {
public:
    using Unit::Unit;
    VNStatus render(
        AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
    {
        if (hang.load()) {
            hanging.store(true);
            while (hang.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        renderedAfterTeardown = renderedAfterTeardown || stopped.load() || uninitialized.load();
        return Unit::render(io, frames, timestamp, flags);
    }
    void stop() override
    {
        stopped.store(true);
        Unit::stop();
    }
    void uninitialize() override
    {
        uninitialized.store(true);
        Unit::uninitialize();
    }
    std::atomic<bool> hang { false }, hanging { false };
    std::atomic<bool> stopped { false }, uninitialized { false };
    std::atomic<bool> renderedAfterTeardown { false };
};

class Harness {
public:
    using Signal = float (*)(uint64_t frame, uint32_t channel);

    // Frames of output kept per channel; later cycles are counted but not kept.
    // `deviceRate` fixes the null device's clock (0: the rate it is asked for).
    explicit Harness(
        size_t keepFrames = 48000 * 4, uint32_t channels = 2, double deviceRate = 0, Signal input = &inputSample)
        : m_recorded(channels, std::vector<float>(keepFrames, 0.0f))
        , m_latest(channels, std::vector<float>(kLongestCycle, 0.0f))
        , m_input(input)
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.nullSampleRate = deviceRate;
        options.testHooks.context = this;
        options.testHooks.beforeCycle = &Harness::before;
        options.testHooks.afterCycle = &Harness::after;
        options.testHooks.refuseOpen = &Harness::refuseOpen;
        AudioSession::shared().setDeviceOptions(options);
    }
    ~Harness()
    {
        // The device stays open between graphs and calls this harness every cycle.
        VNInputOutputAudioUnit::sharedInstance()->closeDevice();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
    }

    // Waits until `cycles` more cycles ran: a free-running device is fast, but a loaded
    // machine running it under the sanitizers may take minutes for a few thousand.
    bool waitForCycles(uint64_t count) const
    {
        const uint64_t target = m_cycles.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (m_cycles.load() < target)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    }

    uint64_t cycles() const { return m_cycles.load(); }
    // The input frame the first recorded cycle captured: what a graph that plays the
    // microphone back plays at recorded frame 0. Read once the device stopped.
    uint64_t inputOffset() const { return m_inputOffset; }
    // Read once the device stopped.
    const std::vector<float>& output(uint32_t channel) const { return m_recorded[channel]; }
    size_t framesRecorded() const { return m_framesRecorded; }
    // What the latest cycle played, whatever was kept before it; read once the device
    // stopped. A free-running device may fill what is kept long before a test acts.
    std::vector<float> latestCycle(uint32_t channel) const
    {
        return std::vector<float>(m_latest[channel].begin(), m_latest[channel].begin() + long(m_latestFrames));
    }
    uint64_t violations() const { return m_violations.load(); }
    // The next `count` openings of a device fail, as when the card went away.
    void refuseOpenings(int count) { m_refusals.store(count); }

private:
    static void before(void* context, float* const* input, uint32_t channels, uint32_t frames, uint64_t)
    {
        Harness& self = *static_cast<Harness*>(context);
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                input[c][i] = self.m_input(self.m_inputFrame + i, c);
        self.m_cycleInputFrame = self.m_inputFrame;
        self.m_inputFrame += frames;
        guard().emplace();
    }
    static void after(void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t)
    {
        Harness& self = *static_cast<Harness*>(context);
        self.m_violations.fetch_add(guard()->violations());
        guard().reset();
        if (!self.m_recording) {
            if (VNInputOutputAudioUnit::sharedInstance()->renderedHandOver() == 0) {
                // The input starts with the first graph, as on a device opened for it: a
                // ramp begun long before would reach values where float rounding shows.
                self.m_inputFrame = 0;
                self.m_cycles.fetch_add(1);
                return;
            }
            self.m_recording = true;
            self.m_inputOffset = self.m_cycleInputFrame;
        }
        for (uint32_t c = 0; c < channels && c < self.m_recorded.size(); ++c)
            for (uint32_t i = 0; i < frames && self.m_framesRecorded + i < self.m_recorded[c].size(); ++i)
                self.m_recorded[c][self.m_framesRecorded + i] = output[c][i];
        self.m_framesRecorded = std::min(self.m_framesRecorded + frames, self.m_recorded[0].size());
        self.m_latestFrames = std::min<size_t>(frames, kLongestCycle);
        for (uint32_t c = 0; c < channels && c < self.m_latest.size(); ++c)
            std::copy_n(output[c], self.m_latestFrames, self.m_latest[c].begin());
        self.m_cycles.fetch_add(1);
    }
    static bool refuseOpen(void* context)
    {
        Harness& self = *static_cast<Harness*>(context);
        int left = self.m_refusals.load();
        while (left > 0 && !self.m_refusals.compare_exchange_weak(left, left - 1)) { }
        return left > 0;
    }
    static std::optional<RealtimeGuard>& guard()
    {
        thread_local std::optional<RealtimeGuard> t_guard;
        return t_guard;
    }

    static constexpr size_t kLongestCycle = 16384; // the null device's longest
    std::vector<std::vector<float>> m_recorded;
    std::vector<std::vector<float>> m_latest;
    size_t m_latestFrames = 0;
    Signal m_input;
    size_t m_framesRecorded = 0;
    uint64_t m_inputFrame = 0;
    uint64_t m_cycleInputFrame = 0;
    uint64_t m_inputOffset = 0;
    bool m_recording = false;
    std::atomic<uint64_t> m_cycles { 0 };
    std::atomic<uint64_t> m_violations { 0 };
    std::atomic<int> m_refusals { 0 };
};

} // namespace DeviceTest
