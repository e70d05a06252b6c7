// What the JACK server on the dummy driver actually delivers on this machine, for
// a person to read: the tests judge samples only, never the clock. Each benchmark
// starts a server of its own (real-time where the system allows it), plays 10 s
// and reports as counters:
//   cycles_delivered  device cycles in that time; cycles_by_wall_clock what the
//                     wall clock says the server should have asked for
//   server_xruns      xrun notifications the probe got; clock_jumps where the
//                     server's frame clock skipped the probe
//   round_trip        frames from the probe's output back to its input
//   clean / disturbed samples compared outside / inside the xrun windows
//   mismatches        clean samples that came back wrong (must be 0)
// and, for the published output, what its reader heard and how often its ring
// ran dry or over. Run: build/bench/bench/benchJackDummyDriver

#include "AudioDevice.h"
#include "JackOutput.h"
#include "JackProbe.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kSeconds = 10;

// A server of the benchmark's own, through the tests' fixture script.
class BenchServer {
public:
    BenchServer()
        : m_name("t2bench-" + std::to_string(getpid()))
    {
        if (const char* current = std::getenv("JACK_DEFAULT_SERVER"))
            m_saved = current;
        m_running = std::system((script() + " start " + m_name).c_str()) == 0;
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    ~BenchServer()
    {
        [[maybe_unused]] int status = std::system((script() + " stop " + m_name).c_str());
        setenv("JACK_DEFAULT_SERVER", m_saved.c_str(), 1);
    }
    bool running() const { return m_running; }

private:
    static std::string script() { return std::string(TESSARO2_SOURCE_DIR) + "/scripts/jack-fixture"; }
    std::string m_name;
    std::string m_saved;
    bool m_running = false;
};

void loopBack(void*, const AudioDeviceCycle& cycle)
{
    for (uint32_t c = 0; c < cycle.outputChannels; ++c)
        for (uint32_t i = 0; i < cycle.frames; ++i)
            cycle.output[c][i] = cycle.input && c < cycle.inputChannels ? cycle.input[c][i] : 0.0f;
}

void DeviceLoopOnTheDummyDriver(benchmark::State& state)
{
    BenchServer server;
    if (!server.running()) {
        state.SkipWithError("jackd did not start");
        return;
    }
    for (auto _ : state) {
        JackProbe probe("T2BenchProbe", 1, 1, size_t(48000 * (kSeconds + 2)));
        if (!probe.open()) {
            state.SkipWithError("the probe did not open");
            return;
        }
        AudioDeviceOptions options;
        options.backend = AudioBackend::Jack;
        options.clientName = "T2BenchLoop";
        AudioDevice device;
        Error error;
        if (!device.open(options, { 48000, 256, 1, 1 }, &loopBack, nullptr, &error) || !device.start(&error)) {
            state.SkipWithError(error.description.c_str());
            return;
        }
        probe.connect(probe.port("out", 0), "T2BenchLoop:inport 0");
        probe.connect("T2BenchLoop:outport 0", probe.port("in", 0));
        const uint64_t cyclesAtStart = device.cycles();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const uint64_t delivered = device.cycles() - cyclesAtStart;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const uint64_t played = probe.framesPlayed();
        device.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        probe.close();
        const RoundTrip trip = measureRoundTrip(probe.recording(0), 0, size_t(played), probe.disturbedWindows());
        state.counters["cycles_delivered"] = double(delivered);
        state.counters["cycles_by_wall_clock"] = elapsed * 48000 / 256;
        state.counters["server_xruns"] = double(probe.xrunFrames().size());
        state.counters["clock_jumps"] = double(probe.clockJumpFrames().size());
        state.counters["device_xruns"] = double(device.xruns());
        state.counters["round_trip"] = double(trip.latency);
        state.counters["clean"] = double(trip.samples);
        state.counters["disturbed"] = double(trip.disturbed);
        state.counters["mismatches"] = double(trip.mismatches);
    }
}
BENCHMARK(DeviceLoopOnTheDummyDriver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PublishedOutputOnTheDummyDriver(benchmark::State& state)
{
    BenchServer server;
    if (!server.running()) {
        state.SkipWithError("jackd did not start");
        return;
    }
    for (auto _ : state) {
        JackOutput output;
        Error error;
        if (!output.open("T2BenchPublished", &error)) {
            state.SkipWithError(error.description.c_str());
            return;
        }
        JackProbe probe("T2BenchListener", 1, 0, size_t(48000 * (kSeconds + 2)));
        if (!probe.open()) {
            state.SkipWithError("the probe did not open");
            return;
        }
        probe.connect("T2BenchPublished:out_1", probe.port("in", 0));
        std::atomic<bool> stop { false };
        std::thread producer([&] {
            float block[480];
            uint64_t frame = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                for (int i = 0; i < 480; ++i)
                    block[i] = JackProbeSignal::at(frame + uint64_t(i));
                const float* channels[] = { block };
                output.push(channels, 1, 480, 48000);
                frame += 480;
                next += std::chrono::microseconds(10000);
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        stop = true;
        producer.join();
        const uint64_t played = probe.framesPlayed();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        probe.close();
        const std::vector<float>& heard = probe.recording(0);
        uint64_t frames = 0, breaks = 0;
        int64_t previous = -1;
        for (size_t r = 0; r < size_t(played) && r < heard.size(); ++r) {
            const int64_t frame = JackProbeSignal::frameOf(heard[r]);
            if (frame < 0)
                continue;
            breaks += previous >= 0 && frame != previous + 1;
            previous = frame;
            ++frames;
        }
        state.counters["frames_heard"] = double(frames);
        state.counters["frames_played"] = double(played);
        state.counters["breaks"] = double(breaks);
        state.counters["underruns"] = double(output.underruns());
        state.counters["dropped"] = double(output.droppedFrames());
        state.counters["server_xruns"] = double(probe.xrunFrames().size());
        output.close();
    }
}
BENCHMARK(PublishedOutputOnTheDummyDriver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
