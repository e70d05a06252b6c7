#include "AudioDevice.h"
#include "JackOutput.h"
#include "JackProbe.h"
#include "PrivateJackServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class DeviceLossJack : public JackTest::JackFixtureTest { };

using JackTest::eventually;

// The threads that ran the device's callback, up to four of them.
struct CallbackThreads {
    std::array<std::atomic<std::thread::id>, 4> seen {};
    std::atomic<uint64_t> calls { 0 };

    void clear()
    {
        for (auto& slot : seen)
            slot.store(std::thread::id());
    }
    size_t count() const
    {
        size_t n = 0;
        for (const auto& slot : seen)
            n += slot.load() != std::thread::id();
        return n;
    }
};

void noteThread(void* context, const AudioDeviceCycle& cycle)
{
    auto* threads = static_cast<CallbackThreads*>(context);
    const std::thread::id self = std::this_thread::get_id();
    for (auto& slot : threads->seen) {
        std::thread::id current = slot.load();
        if (current == std::thread::id() && slot.compare_exchange_strong(current, self))
            break;
        if (current == self) // already noted, or noted by this thread meanwhile
            break;
    }
    for (uint32_t c = 0; c < cycle.outputChannels; ++c)
        for (uint32_t i = 0; i < cycle.frames; ++i)
            cycle.output[c][i] = 0.0f;
    threads->calls.fetch_add(1);
}

// The process id of the jackd serving `name`, from its command line.
pid_t jackdServing(const std::string& name)
{
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string named = std::string("\0-n\0", 4) + name + '\0';
        if (arguments.rfind("jackd", 0) == 0 && arguments.find(named) != std::string::npos)
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

// Waits until the server lists a client's ports, or none (`listed` false).
::testing::AssertionResult portsListed(const std::string& client, bool listed)
{
    const JackGraphReader graph;
    if (!graph.isOpen())
        return ::testing::AssertionFailure() << "no client to read the server's graph";
    return JackTest::waitFor(
        std::string(listed ? "the ports of " : "no port of ") + client,
        [&] { return graph.ports("^" + client + ":").empty() != listed; },
        [&] { return graph.describe("^" + client + ":"); });
}

} // namespace

// A server that stalls past the watchdog's limit (here: stopped for a while) has the
// stream reported lost although the server still answers. Closing the device then
// takes our client out of the server's graph, and the device opened again runs its
// callback from one thread only: the old client does not call into it any more.
TEST_F(DeviceLossJack, AStalledServerLosesTheStreamAndClosingTakesTheClientOut)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2stall");
    const pid_t jackd = jackdServing(std::string(TESSARO2_JACK_SERVER) + "-t2stall");
    ASSERT_GT(jackd, 0);

    std::mutex mutex;
    std::condition_variable reported;
    bool lost = false;
    AudioDevice device;
    device.setLossHandler([&](const Error&) {
        std::lock_guard lock(mutex);
        lost = true;
        reported.notify_all();
    });
    CallbackThreads threads;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Jack;
    options.clientName = "T2Stall";
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(options, { 48000, 256, 2, 0 }, &noteThread, &threads, &error);
    })) << error.description;
    ASSERT_TRUE(device.start(&error)) << error.description;
    ASSERT_TRUE(eventually([&] { return threads.calls.load() >= 10; })) << "the device never ran";
    ASSERT_TRUE(portsListed("T2Stall", true));

    kill(jackd, SIGSTOP);
    bool reportedLoss;
    {
        std::unique_lock lock(mutex);
        reportedLoss = reported.wait_for(lock, std::chrono::seconds(60), [&] { return lost; });
    }
    kill(jackd, SIGCONT);
    ASSERT_TRUE(reportedLoss);
    EXPECT_FALSE(device.start(&error)) << "a lost device is closed and opened again, not restarted";
    device.close();
    EXPECT_TRUE(portsListed("T2Stall", false)) << "the lost stream's client is still in the server's graph";

    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(options, { 48000, 256, 2, 0 }, &noteThread, &threads, &error);
    })) << error.description;
    threads.clear();
    const uint64_t before = threads.calls.load();
    ASSERT_TRUE(device.start(&error)) << error.description;
    ASSERT_TRUE(eventually([&] { return threads.calls.load() >= before + 200; })) << "the device never ran";
    EXPECT_EQ(threads.count(), 1u) << "two streams call into the device";
    device.close();
}

// Publishing the output again starts from silence: what the producer pushed for the
// client before (here a block too short to start playing) is never heard on the new one.
TEST_F(DeviceLossJack, ARepublishedOutputPlaysNothingOfTheClientBefore)
{
    constexpr float kStale = 0.75f, kFresh = 0.25f;
    JackOutput output;
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return output.open("T2Republish", &error); })) << error.description;
    const double rate = output.sampleRate();
    std::vector<float> stale(700, kStale);
    const float* staleChannels[] = { stale.data(), stale.data() };
    output.push(staleChannels, 2, 700, rate);
    output.close();

    ASSERT_TRUE(JackTest::opensWithRetries([&] { return output.open("T2Republish", &error); })) << error.description;
    JackProbe probe("T2RepublishListener", 2, 0, size_t(rate) * 20);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    // Judged from before the connections: the stale block would come first.
    const uint64_t from = probe.framesPlayed();
    ASSERT_TRUE(probe.connectAndSettle("T2Republish:out_1", probe.port("in", 0)));
    ASSERT_TRUE(probe.connectAndSettle("T2Republish:out_2", probe.port("in", 1)));
    std::atomic<bool> stop { false };
    std::thread producer([&] {
        std::vector<float> fresh(256, kFresh);
        const float* channels[] = { fresh.data(), fresh.data() };
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            output.push(channels, 2, 256, rate);
            next += std::chrono::microseconds(int64_t(256 / rate * 1e6));
            std::this_thread::sleep_until(next);
        }
    });
    const bool played = probe.waitUntilPlayed(from + uint64_t(rate));
    stop = true;
    producer.join();
    const uint64_t end = probe.framesPlayed();
    probe.close();
    output.close();
    ASSERT_TRUE(played);
    size_t staleHeard = 0, freshHeard = 0;
    for (uint32_t c = 0; c < 2; ++c)
        for (uint64_t r = from; r < end && r < probe.capacity(); ++r) {
            staleHeard += probe.recording(c)[r] == kStale;
            freshHeard += probe.recording(c)[r] == kFresh;
        }
    EXPECT_EQ(staleHeard, 0u) << "the earlier client's audio was played";
    EXPECT_GT(freshHeard, 0u);
}
