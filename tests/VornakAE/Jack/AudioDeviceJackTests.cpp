#include "AudioDevice.h"
#include "JackOutput.h"
#include "JackProbe.h"
#include "PrivateJackServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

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


} // namespace

TEST(AudioDeviceJack, AutomaticChoiceTakesTheRunningServerAtItsRate)
{
    ASSERT_EQ(AudioDevice::jackServerSampleRate(), 48000) << "the jackd fixture runs at 48 kHz";
    AudioBackend backend = AudioBackend::Automatic;
    EXPECT_EQ(AudioDevice::probeSampleRate(AudioDeviceOptions {}, 44100, &backend), 48000);
    EXPECT_EQ(backend, AudioBackend::Jack);

    AudioDeviceOptions options;
    options.clientName = "T2Automatic";
    AudioDevice device;
    Error error;
    ASSERT_TRUE(device.open(options, { 48000, 1440, 2, 1 }, &loopBack, nullptr, &error)) << error.description;
    EXPECT_EQ(device.backend(), AudioBackend::Jack);
    EXPECT_EQ(device.sampleRate(), 48000);
    // JACK grants its own period, whatever was asked.
    EXPECT_EQ(device.bufferFrames(), 256u);
    EXPECT_EQ(device.inputChannels(), 1u);
    EXPECT_EQ(device.outputChannels(), 2u);
    std::string ports;
    TestSupport::run("jack_lsp T2Automatic", &ports);
    EXPECT_NE(ports.find("T2Automatic:outport 1"), std::string::npos) << ports;
    EXPECT_NE(ports.find("T2Automatic:inport 0"), std::string::npos) << ports;
}

namespace {

// A known signal from a JACK client of our own goes in through the device's
// input and comes back through its output: sample-exact, at a constant latency.
// The device must deliver every cycle JACK's clock asks for.
void runLoopBack(const char* clientName, double seconds, bool reportFigures)
{
    JackProbe probe(std::string(clientName) + "Probe", 1, 1, size_t(48000 * (seconds + 2)));
    ASSERT_TRUE(probe.open());
    AudioDevice device;
    Error error;
    ASSERT_TRUE(device.open(jackOptions(clientName), { 48000, 256, 1, 1 }, &loopBack, nullptr, &error))
        << error.description;
    ASSERT_TRUE(device.start(&error)) << error.description;
    const std::string client(clientName);
    ASSERT_TRUE(probe.connect(probe.port("out", 0), client + ":inport 0"));
    ASSERT_TRUE(probe.connect(client + ":outport 0", probe.port("in", 0)));

    const uint64_t cyclesAtStart = device.cycles();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t delivered = device.cycles() - cyclesAtStart;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t played = probe.framesPlayed();
    device.stop();
    // Xrun notifications come late on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.close();

    const std::vector<uint64_t> xruns = probe.xrunFrames();
    const double expected = elapsed * 48000 / 256;
    const RoundTrip trip = measureRoundTrip(probe.recording(0), size_t(played), xruns, 48000);
    if (reportFigures) {
        std::printf("JACK dummy driver, 256 frames at 48 kHz: %llu cycles delivered in %.3f s, %.1f expected; "
                    "%zu server xruns, %llu flagged to the device\n",
                    static_cast<unsigned long long>(delivered), elapsed, expected, xruns.size(),
                    static_cast<unsigned long long>(device.xruns()));
        std::printf("Round trip through the device: %lld frames; %zu samples compared, %zu disturbed at xruns\n",
                    static_cast<long long>(trip.latency), trip.samples, trip.mismatchesAtXruns);
    }
    // A cycle the server skipped is not the device's to deliver.
    EXPECT_NEAR(double(delivered), expected, 2.0 + 2.0 * double(xruns.size()));
    EXPECT_GT(trip.samples, size_t(48000 * (seconds - 1)));
    EXPECT_EQ(trip.mismatches, 0u) << "first at recorded frame " << trip.firstMismatch;
    if (trip.mismatches) {
        for (int64_t r = trip.firstMismatch - 3; r < trip.firstMismatch + 5; ++r)
            std::printf("  %lld: %lld\n", (long long)r, (long long)JackProbeSignal::frameOf(probe.recording(0)[r]));
        std::printf("played %llu xruns:", (unsigned long long)played);
        for (auto x : xruns) std::printf(" %llu", (unsigned long long)x);
        std::printf("\n");
    }
    // Our own client adds nothing: what remains is JACK's feedback loop.
    EXPECT_GE(trip.latency, 0);
    EXPECT_LE(trip.latency, 2 * 256);
}

} // namespace

TEST(AudioDeviceJack, RoundTripIsSampleExact)
{
    runLoopBack("T2Loop", 3, false);
}

// The figures of the note: 10 s on a server of its own, real-time where allowed.
TEST(AudioDeviceJack, TenSecondsOnTheDummyDriverDeliverEveryCycle)
{
    PrivateJackServer server("t2clock", PrivateJackServer::Scheduling::RealTime);
    ASSERT_TRUE(server.waitUntilRunning());
    runLoopBack("T2Clock", 10, true);
}

// The server going away mid-stream reaches the owner through the loss handler,
// off the device thread, and stopping and closing afterwards are safe.
TEST(AudioDeviceJack, ServerStopIsReportedAsDeviceLoss)
{
    PrivateJackServer server("t2loss");
    ASSERT_TRUE(server.waitUntilRunning());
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
    ASSERT_TRUE(device.open(jackOptions("T2Loss"), { 48000, 256, 2, 1 }, &loopBack, nullptr, &error))
        << error.description;
    ASSERT_TRUE(device.start(&error));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.cycles() < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(device.cycles(), 10u);

    server.stop();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, std::chrono::seconds(5), [&] { return lost; }));
    }
    EXPECT_NE(lossThread, std::this_thread::get_id());
    device.stop();
    device.close();
    EXPECT_FALSE(device.isOpen());
}

// The published output: a client of its own with two ports, fed from another
// thread; what reaches a reader is the pushed ramp, never repeated or reordered.
TEST(JackOutputJack, PublishedPortsCarryWhatIsPushed)
{
    JackOutput output;
    Error error;
    ASSERT_TRUE(output.open("Vornak-Tessaro2", &error)) << error.description;
    ASSERT_TRUE(output.open("Vornak-Tessaro2", &error)) << "opening again succeeds";
    std::string ports;
    TestSupport::run("jack_lsp", &ports);
    EXPECT_NE(ports.find("Vornak-Tessaro2:out_1"), std::string::npos) << ports;
    EXPECT_NE(ports.find("Vornak-Tessaro2:out_2"), std::string::npos) << ports;

    JackProbe probe("T2Listener", 2, 0, 48000 * 3);
    ASSERT_TRUE(probe.open());
    ASSERT_TRUE(probe.connect("Vornak-Tessaro2:out_1", probe.port("in", 0)));
    ASSERT_TRUE(probe.connect("Vornak-Tessaro2:out_2", probe.port("in", 1)));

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
    while (probe.framesPlayed() < 48000 * 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    producer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.close();
    const std::vector<uint64_t> xruns = probe.xrunFrames();

    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    int64_t previous = -1;
    size_t heard = 0, disorderAtXruns = 0;
    bool ordered = true, mirrored = true;
    for (size_t i = 0; i < left.size(); ++i) {
        mirrored = mirrored && right[i] == -left[i];
        const int64_t frame = JackProbeSignal::frameOf(left[i]);
        if (frame < 0)
            continue;
        if (frame <= previous) {
            // A client the overloaded server skipped hands over its last buffer again.
            if (nearXrun(xruns, i, 48000))
                ++disorderAtXruns;
            else
                ordered = false;
        }
        previous = frame;
        ++heard;
    }
    EXPECT_TRUE(ordered) << "a frame came twice or out of order (" << xruns.size() << " server xruns)";
    EXPECT_TRUE(mirrored);
    EXPECT_GT(heard, left.size() * 8 / 10);
    EXPECT_EQ(output.rateMismatches(), 0u);
    output.push(nullptr, 0, 0, 48000);
    output.close();
    EXPECT_FALSE(output.isOpen());
}
