#include "VNVoiceProcessor.h"

#include "RealTimeThread.h"
#include "RealtimeGuard.h"
#include "VNAudioUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

using Settings = VNVoiceProcessor::Settings;

constexpr double kRate = 48000;

// 50 ms falling sweeps every 0.4 s from 0.3 s on: a shape the processing keeps and whose
// correlation with itself has one peak.
std::vector<float> sweeps(size_t frames, double rate)
{
    std::vector<float> out(frames, 0.0f);
    const auto length = size_t(0.05 * rate), period = size_t(0.4 * rate);
    for (size_t start = size_t(0.3 * rate); start + length <= frames; start += period)
        for (size_t i = 0; i < length; ++i) {
            const double t = double(i) / rate;
            out[start + i] = float(0.3 * std::sin(2.0 * M_PI * (4000.0 * t - 38000.0 * t * t)));
        }
    return out;
}

// Music-like far end: a few partials under a slow swell, with a little noise.
std::vector<float> program(size_t frames, double rate)
{
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t);
        out[n] = float(swell
                     * (0.15 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 587.0 * t)
                         + 0.05 * std::sin(2.0 * M_PI * 1320.0 * t)))
            + noise(random);
    }
    return out;
}

double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t n = from; n < to; ++n)
        sum += double(x[n]) * x[n];
    return std::sqrt(sum / double(to - from));
}

// The lag within `from`..`to` at which `output` best matches `input`.
int64_t bestLag(const std::vector<float>& input, const std::vector<float>& output, int64_t from, int64_t to)
{
    int64_t best = -1;
    double bestValue = 0;
    for (int64_t lag = std::max<int64_t>(from, 0); lag <= to; ++lag) {
        double sum = 0;
        for (size_t n = 0; n + size_t(lag) < output.size(); ++n)
            sum += double(input[n]) * output[n + size_t(lag)];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// Runs a mono capture and a mono far end through the processor in device cycles of
// `cycle` frames on the calling thread, as a device does; answers the processed input.
std::vector<float> runCycles(
    VNVoiceProcessor& processor, const std::vector<float>& captured, const std::vector<float>& played, uint32_t cycle)
{
    std::vector<float> out(captured.size());
    for (size_t at = 0; at + cycle <= captured.size(); at += cycle) {
        const float* in[1] = { captured.data() + at };
        const float* const* processed = processor.processCapture(in, 1, cycle);
        std::copy_n(processed[0], cycle, out.begin() + long(at));
        const float* playedNow[1] = { played.data() + at };
        processor.addPlayed(playedNow, 1, cycle);
    }
    return out;
}

} // namespace

// What comes out is what went in, `latencyFrames` later, whatever the switches and
// the cycle: a take recorded through it is put back exactly that far.
TEST(VNVoiceProcessor, ProcessedInputComesBackExactlyItsLatencyLater)
{
    struct Case {
        Settings settings;
        uint32_t cycle;
    };
    for (const Case& c : { Case { { true, false, false }, 256 }, Case { { false, true, true }, 1440 },
             Case { { true, true, true }, 64 }, Case { { true, true, true }, 1000 } }) {
        SCOPED_TRACE(testing::Message() << "gain " << c.settings.gainControl << ", echo " << c.settings.echoCancellation
                                        << ", cycle " << c.cycle);
        VNVoiceProcessor processor;
        ASSERT_TRUE(processor.prepare(c.settings, kRate, 1, c.cycle, 0.02, nullptr));
        processor.start();
        const std::vector<float> input = sweeps(size_t(2.4 * kRate), kRate);
        const std::vector<float> out = runCycles(processor, input, std::vector<float>(input.size()), c.cycle);
        EXPECT_EQ(processor.lateFrames(), 0u);
        const int64_t latency = int64_t(processor.latencyFrames());
        EXPECT_GT(latency, int64_t(c.cycle * 2));
        EXPECT_NEAR(double(bestLag(input, out, latency - 480, latency + 480)), double(latency), 2.0);
        // Nothing is handed on before the buffering's share of the delay has passed.
        const auto buffering = size_t(latency) - size_t(processor.libraryDelayFrames());
        EXPECT_EQ(rms(out, 0, size_t(0.3 * kRate) + buffering), 0.0);
        processor.stop();
    }
}

// On a device's real-time thread the library runs on the helper: the cycle neither
// allocates nor locks, and the stream keeps its place even where the helper was late.
TEST(VNVoiceProcessor, OnARealTimeThreadTheCycleNeitherAllocatesNorLocks)
{
    VNVoiceProcessor processor;
    constexpr uint32_t kCycle = 480;
    ASSERT_TRUE(processor.prepare({ true, true, true }, kRate, 2, kCycle, 0.02, nullptr));
    processor.start();
    const std::vector<float> input = sweeps(size_t(2.0 * kRate), kRate);
    std::vector<float> out(input.size());
    uint64_t violations = 0;
    std::thread device([&] {
        RealTimeThread::setCurrent(true);
        const std::vector<float> silence(kCycle);
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + kCycle <= input.size(); at += kCycle) {
            next += std::chrono::microseconds(10000);
            std::this_thread::sleep_until(next);
            RealtimeGuard guard;
            const float* in[2] = { input.data() + at, input.data() + at };
            const float* const* processed = processor.processCapture(in, 2, kCycle);
            std::copy_n(processed[0], kCycle, out.begin() + long(at));
            const float* played[1] = { silence.data() };
            processor.addPlayed(played, 1, kCycle);
            violations += guard.violations();
        }
    });
    device.join();
    processor.stop();
    EXPECT_EQ(violations, 0u);
    // Late chunks come out silent (a loaded machine); the rest keeps its lag.
    if (processor.lateFrames() < input.size() / 2) {
        const auto latency = int64_t(processor.latencyFrames());
        EXPECT_NEAR(double(bestLag(input, out, latency - 480, latency + 480)), double(latency), 2.0);
    }
}

// Each switch is heard: echo cancellation takes out what the application played as it
// comes back into the microphone; gain control raises a quiet voice; noise
// suppression lowers a steady hiss. With its switch off, each leaves its signal alone.
TEST(VNVoiceProcessor, EachSwitchIsHeard)
{
    const size_t frames = size_t(6.0 * kRate);
    const size_t roundTrip = 960;
    const std::vector<float> far = program(frames, kRate);
    std::vector<float> echo(frames);
    for (size_t n = roundTrip; n < frames; ++n)
        echo[n] = 0.5f * far[n - roundTrip];
    std::vector<float> quiet(frames);
    for (size_t n = 0; n < frames; ++n)
        quiet[n] = float(0.01 * std::sin(2.0 * M_PI * 300.0 * double(n) / kRate));
    std::mt19937 random(3);
    std::normal_distribution<float> hiss(0.0f, 0.01f);
    std::vector<float> noise(frames);
    for (float& x : noise)
        x = hiss(random);
    const std::vector<float> silence(frames);

    struct Case {
        const char* name;
        Settings on, off;
        const std::vector<float>& captured;
        const std::vector<float>& played;
        double lowestRatio, highestRatio; // the last two seconds, processed against raw
    };
    const Case cases[] = {
        { "echo", { false, true, false }, { true, false, false }, echo, far, 0.0, 0.2 },
        { "gain", { true, false, false }, { false, false, true }, quiet, silence, 2.0, 1e9 },
        { "noise", { false, false, true }, { true, false, false }, noise, silence, 0.0, 0.5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ratio = [&](const Settings& settings) {
            VNVoiceProcessor processor;
            EXPECT_TRUE(processor.prepare(settings, kRate, 1, 480, double(roundTrip) / kRate, nullptr));
            processor.start();
            const std::vector<float> out = runCycles(processor, c.captured, c.played, 480);
            const size_t lag = processor.latencyFrames();
            return rms(out, frames - size_t(2 * kRate), frames)
                / rms(c.captured, frames - size_t(2 * kRate) - lag, frames - lag);
        };
        const double on = ratio(c.on);
        EXPECT_GE(on, c.lowestRatio);
        EXPECT_LE(on, c.highestRatio);
        const double off = ratio(c.off);
        EXPECT_FALSE(off >= c.lowestRatio && off <= c.highestRatio) << "with the switch off: " << off;
    }
}

TEST(VNVoiceProcessor, WithoutSwitchesOrAtAnUnfitRateNothingIsProcessed)
{
    VNVoiceProcessor processor;
    EXPECT_TRUE(processor.prepare({}, kRate, 1, 256, 0, nullptr));
    EXPECT_FALSE(processor.isPrepared());
    const float sample = 0.25f;
    const float* in[1] = { &sample };
    EXPECT_EQ(processor.processCapture(in, 1, 1), in);
    EXPECT_EQ(processor.latencyFrames(), 0u);

    Error error;
    EXPECT_FALSE(processor.prepare({ true, false, false }, 11025, 1, 256, 0, &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(processor.isPrepared());
}
