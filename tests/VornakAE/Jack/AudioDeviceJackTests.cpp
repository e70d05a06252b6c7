#include "AudioDevice.h"
#include "JackOutput.h"
#include "JackProbe.h"
#include "PrivateJackServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

AudioDeviceOptions jackOptions(const char* clientName)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Jack;
    options.clientName = clientName;
    return options;
}

// Plays the captured input back unchanged.
void loopBack(void*, const AudioDeviceCycle& cycle)
{
    for (uint32_t c = 0; c < cycle.outputChannels; ++c)
        for (uint32_t i = 0; i < cycle.frames; ++i)
            cycle.output[c][i] = cycle.input && c < cycle.inputChannels ? cycle.input[c][i] : 0.0f;
}

class AudioDeviceJack : public JackTest::JackFixtureTest { };
class JackOutputJack : public JackTest::JackFixtureTest { };

using JackTest::eventually;
using JackTest::kMinimumClean;

} // namespace

TEST_F(AudioDeviceJack, AutomaticChoiceTakesTheRunningServerAtItsRate)
{
    // Each answer comes from a client of its own, which a loaded server may refuse.
    double rate = 0;
    ASSERT_TRUE(JackTest::waitFor(
        "the jackd fixture to answer that it runs at 48 kHz",
        [&] { return (rate = AudioDevice::jackServerSampleRate()) == 48000; },
        [&] { return std::to_string(rate) + " Hz"; }));
    AudioBackend backend = AudioBackend::Automatic;
    EXPECT_TRUE(JackTest::waitFor(
        "the automatic choice to take JACK at 48 kHz",
        [&] {
            backend = AudioBackend::Automatic;
            return (rate = AudioDevice::probeSampleRate(AudioDeviceOptions {}, 44100, &backend)) == 48000
                && backend == AudioBackend::Jack;
        },
        [&] { return std::to_string(rate) + " Hz on " + audioBackendName(backend); }));

    AudioDeviceOptions options;
    options.clientName = "T2Automatic";
    AudioDevice device;
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(options, { 48000, 1440, 2, 1 }, &loopBack, nullptr, &error);
    })) << error.description;
    EXPECT_EQ(device.backend(), AudioBackend::Jack);
    EXPECT_EQ(device.sampleRate(), 48000);
    // JACK grants its own period, whatever was asked.
    EXPECT_EQ(device.bufferFrames(), 256u);
    EXPECT_EQ(device.inputChannels(), 1u);
    EXPECT_EQ(device.outputChannels(), 2u);
    EXPECT_TRUE(JackTest::jackLspLists("T2Automatic", { "T2Automatic:outport 1", "T2Automatic:inport 0" }));
}

// A known signal from a JACK client of our own goes in through the device's input
// and comes back through its output: sample-exact at a constant latency, wherever
// the server was not disturbed.
TEST_F(AudioDeviceJack, RoundTripIsSampleExact)
{
    JackProbe probe("T2LoopProbe", 1, 1, JackProbe::kLongestRecording);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    AudioDevice device;
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(jackOptions("T2Loop"), { 48000, 256, 1, 1 }, &loopBack, nullptr, &error);
    })) << error.description;
    ASSERT_TRUE(device.start(&error)) << error.description;
    ASSERT_TRUE(probe.connectAndSettle(probe.port("out", 0), "T2Loop:inport 0"));
    ASSERT_TRUE(probe.connectAndSettle("T2Loop:outport 0", probe.port("in", 0)));

    const uint64_t played = probe.playUntilClean(0, kMinimumClean);
    device.stop();
    ASSERT_TRUE(probe.awaitLateNotifications());
    probe.close();

    const RoundTrip trip = measureRoundTrip(probe.recording(0), 0, size_t(played), probe.disturbedWindows());
    EXPECT_EQ(trip.mismatches, 0u) << "first at recorded frame " << trip.firstMismatch << " of " << played;
    if (trip.samples < kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << trip.samples << " clean samples of " << played
                     << ", " << probe.xrunFrames().size() << " xruns";
    // Our own client adds nothing: what remains is JACK's feedback loop.
    EXPECT_GE(trip.latency, 0);
    EXPECT_LE(trip.latency, 2 * 256);
}

// The server going away mid-stream reaches the owner through the loss handler,
// off the device thread, and stopping and closing afterwards are safe.
TEST_F(AudioDeviceJack, ServerStopIsReportedAsDeviceLoss)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2loss");
    std::mutex mutex;
    std::condition_variable reported;
    bool lost = false;
    std::thread::id lossThread;
    AudioDevice device;
    device.setLossHandler([&](const Error& error) {
        std::lock_guard lock(mutex);
        lost = !error.description.empty();
        lossThread = std::this_thread::get_id();
        reported.notify_all();
    });
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(jackOptions("T2Loss"), { 48000, 256, 2, 1 }, &loopBack, nullptr, &error);
    })) << error.description;
    ASSERT_TRUE(device.start(&error));
    ASSERT_TRUE(eventually([&] { return device.cycles() >= 10; })) << "the device never ran";

    server.stop();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, std::chrono::seconds(60), [&] { return lost; }));
    }
    EXPECT_NE(lossThread, std::this_thread::get_id());
    device.stop();
    device.close();
    EXPECT_FALSE(device.isOpen());
}

// The published output: a client of its own with two ports, fed from another
// thread; what reaches a reader is the pushed ramp, never repeated or reordered,
// and the same on both ports, wherever the server was not disturbed.
TEST_F(JackOutputJack, PublishedPortsCarryWhatIsPushed)
{
    JackOutput output;
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return output.open("Vornak-Tessaro2", &error); }))
        << error.description;
    ASSERT_TRUE(output.open("Vornak-Tessaro2", &error)) << "opening again succeeds";
    EXPECT_TRUE(JackTest::jackLspLists("", { "Vornak-Tessaro2:out_1", "Vornak-Tessaro2:out_2" }));

    JackProbe probe("T2Listener", 2, 0, JackProbe::kLongestRecording);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    ASSERT_TRUE(probe.connectAndSettle("Vornak-Tessaro2:out_1", probe.port("in", 0)));
    ASSERT_TRUE(probe.connectAndSettle("Vornak-Tessaro2:out_2", probe.port("in", 1)));

    // A producer on its own clock: 480-frame blocks paced by the monotonic clock.
    std::atomic<bool> stop { false };
    std::thread producer([&] {
        float left[480], right[480];
        uint64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            for (int i = 0; i < 480; ++i) {
                left[i] = JackProbeSignal::at(frame + uint64_t(i));
                right[i] = -left[i];
            }
            const float* channels[] = { left, right };
            output.push(channels, 2, 480, 48000);
            frame += 480;
            next += std::chrono::microseconds(10000);
            std::this_thread::sleep_until(next);
        }
    });
    const uint64_t played = probe.playUntilClean(0, kMinimumClean);
    stop = true;
    producer.join();
    ASSERT_TRUE(probe.awaitLateNotifications());
    probe.close();
    const auto windows = probe.disturbedWindows();

    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    int64_t previous = -1;
    size_t heard = 0, misordered = 0, unmirrored = 0;
    for (size_t r = 0; r < size_t(played); ++r) {
        const int64_t frame = JackProbeSignal::frameOf(left[r]);
        // A client the server skipped hands over its last buffer again, or half a cycle.
        const bool disturbed = inWindows(windows, r);
        if (!disturbed && right[r] != -left[r])
            ++unmirrored;
        if (frame < 0)
            continue; // silence while the producer is behind
        if (frame <= previous && !disturbed)
            ++misordered;
        previous = frame;
        if (!disturbed)
            ++heard;
    }
    EXPECT_EQ(misordered, 0u) << "frames came twice or out of order";
    EXPECT_EQ(unmirrored, 0u) << "the two ports disagree";
    EXPECT_EQ(output.rateMismatches(), 0u);
    output.push(nullptr, 0, 0, 48000);
    output.close();
    EXPECT_FALSE(output.isOpen());
    if (heard < 48000)
        GTEST_SKIP() << "the server or the producer was too disturbed to judge: " << heard << " clean frames heard of "
                     << played << ", " << probe.xrunFrames().size() << " xruns";
}

// A producer whose cycle, converted to the server's rate, is most of the ring (4096
// frames at 8 kHz: 24576 at 48 kHz) is still played: the wait before playing is held
// to what the ring can hold.
TEST_F(JackOutputJack, ALongProducerCycleAtAHighRatioStillPlays)
{
    JackOutput output;
    Error error;
    ASSERT_TRUE(output.setProducerRate(8000, &error)) << error.description;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return output.open("Vornak-Tessaro2", &error); }))
        << error.description;
    JackProbe probe("T2LongCycleListener", 2, 0, JackProbe::kLongestRecording);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    ASSERT_TRUE(probe.connectAndSettle("Vornak-Tessaro2:out_1", probe.port("in", 0)));

    std::atomic<bool> stop { false };
    std::thread producer([&] {
        static float block[4096];
        std::fill(std::begin(block), std::end(block), 0.5f);
        const float* channels[] = { block };
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            output.push(channels, 1, 4096, 8000);
            next += std::chrono::milliseconds(512);
            std::this_thread::sleep_until(next);
        }
    });
    const std::vector<float>& recording = probe.recording(0);
    size_t scanned = 0;
    EXPECT_TRUE(JackTest::waitFor(
        "the pushed level on the published port",
        [&] {
            for (const size_t upTo = std::min<size_t>(probe.framesPlayed(), probe.capacity()); scanned < upTo;
                 ++scanned)
                if (std::fabs(recording[scanned] - 0.5f) < 0.01f)
                    return true;
            return false;
        },
        [&] {
            return "silence up to probe frame " + std::to_string(scanned) + ", " + std::to_string(output.underruns())
                + " underruns";
        }));
    stop = true;
    producer.join();
    probe.close();
    output.close();
}
