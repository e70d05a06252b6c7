// Render cost of the session graph, side by side with a plain loop doing the same
// arithmetic: N mono 16-bit tracks of 180 s (segments over eight memory-mapped files)
// played through the playback graph, against a loop that sums the same mapped samples
// with the same gains and pans into two channels.
//
// Counters: "cpu_share" is the rendering thread's CPU seconds per second of audio (1.0 =
// one whole core), "wall_share" the wall time per second of audio; the playback graph's
// share over the plain loop's is the graph's overhead. CPU time, not wall time, is what
// a machine busy with other work still measures well.
// PlaybackGraphWithEffects routes the tracks to eight buses, each inserting a delay and
// a reverb of its own, into the main output: the cost of a mixing session as a whole.
// Run: build/bench/bench/benchSessionGraph [--benchmark_filter=NAME]

#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRDelayEffectPlugin.h"
#include "KRModel.h"
#include "KRReverbEffectPlugin.h"
#include "KRSoundSession.h"
#include "VNMemoryMappedFile.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 180;
constexpr size_t kFiles = 8;
// Two seconds of audio per measured pass; the unmeasured warm-up plays as many.
constexpr double kChunkSeconds = 2;
constexpr int kPasses = 10;
constexpr int kWarmPasses = kPasses;

StreamDescription monoFormat()
{
    StreamDescription d;
    d.sampleRate = kRate;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags = 0x0C; // signed 16-bit, packed
    d.bytesPerPacket = d.bytesPerFrame = 2;
    d.framesPerPacket = 1;
    d.channelsPerFrame = 1;
    d.bitsPerChannel = 16;
    return d;
}

// Eight segment files of 180 s of noise, shared by every benchmark.
const std::vector<std::shared_ptr<VNMemoryMappedFile>>& files()
{
    static std::vector<std::shared_ptr<VNMemoryMappedFile>> made = [] {
        std::vector<std::shared_ptr<VNMemoryMappedFile>> list;
        const uint64_t frames = uint64_t(kSeconds * kRate);
        const StreamDescription format = monoFormat();
        uint32_t state = 1;
        for (size_t f = 0; f < kFiles; ++f) {
            auto file = VNMemoryMappedFile::create(kKRWaveHeaderSize + frames * 2);
            KRInitWaveHeader(file->mutableBytes(), &format);
            auto* samples = file->mutableBytes() + kKRWaveHeaderSize;
            for (uint64_t i = 0; i < frames; ++i) {
                state = state * 1664525u + 1013904223u;
                const int16_t value = int16_t(state >> 18) / 4;
                std::memcpy(samples + i * 2, &value, 2);
            }
            // Written back before anything is measured: the disk's writing of 16 MB a
            // file would otherwise run beside whichever benchmark came first.
            file->flush();
            list.push_back(std::move(file));
        }
        return list;
    }();
    return made;
}

// 8, 32, 64 and 128 tracks at 128- and 256-frame cycles.
void sizes(benchmark::internal::Benchmark* bench)
{
    bench->ArgsProduct({ { 8, 32, 64, 128 }, { 128, 256 } })
        ->ArgNames({ "tracks", "frames" })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kPasses);
}

double cpuSeconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

float gainOf(size_t track) { return 0.2f + 0.6f * float(track % 5) / 4.0f; }
float panOf(size_t track) { return -1.0f + 2.0f * float(track % 7) / 6.0f; }

// Times `playChunk` (two seconds of audio a call) pass by pass. Everything the measured
// passes play is played once first, unmeasured, and `rewind` goes back to the start:
// every benchmark, graph or plain loop, then reads samples that are mapped and as warm
// in the caches as the others' (the files are shared, so otherwise whichever ran first
// would pay for all).
template <class Play, class Rewind> void measurePasses(benchmark::State& state, Play&& playChunk, Rewind&& rewind)
{
    for (int pass = 0; pass < kWarmPasses; ++pass)
        playChunk();
    rewind();
    double rendered = 0, spent = 0, busy = 0;
    while (state.KeepRunning()) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpuBegin = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        playChunk();
        busy += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBegin;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(elapsed);
        rendered += kChunkSeconds;
        spent += elapsed;
    }
    state.counters["cpu_share"] = busy / rendered;
    state.counters["wall_share"] = spent / rendered;
}

struct Session {
    // Without buses every track plays into the main output; with them track t plays
    // into bus t % buses, and each bus inserts a delay and a reverb of its own.
    explicit Session(size_t tracks, size_t buses = 0)
        : model("/nonexistent/KRModel.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 16, ""))
    {
        auto delay = std::make_shared<KRDelayEffectPlugin>([] { return 120.0f; });
        auto reverb = KRReverbEffectPlugin::plugin();
        model.registerPlugin(delay);
        model.registerPlugin(reverb);
        for (size_t b = 0; b < buses; ++b) {
            const std::string name = "bus" + std::to_string(b);
            model.addEffectWithPlugin(delay, name + "delay");
            model.addEffectWithPlugin(reverb, name + "reverb");
            auto bus = std::make_shared<KRSoundBus>();
            bus->setName(name);
            bus->setOutput("output");
            bus->setInserts({ name + "delay", name + "reverb" });
            session->addBus(bus);
        }
        const StreamDescription format = monoFormat();
        const uint64_t bytes = uint64_t(kSeconds * kRate) * 2;
        for (size_t t = 0; t < tracks; ++t) {
            auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
            track->setName("track" + std::to_string(t));
            track->setOutput(buses ? "bus" + std::to_string(t % buses) : "output");
            track->setVolume(gainOf(t));
            track->setLeftPan(panOf(t));
            auto segment = std::make_shared<KRAudioSegment>();
            segment->addChannelMapFile(files()[t % kFiles], { kKRWaveHeaderSize, bytes });
            segment->setRange({ 0, kSeconds });
            track->addSegment(segment);
            session->addTrack(track);
        }
    }
    KRModel model;
    std::shared_ptr<KRSoundSession> session;
    KRAudioGraphFactory factory;
};

// The playback graph pulled cycle by cycle on the benchmark's thread, as the plain loop
// runs: the thread's CPU time per second of audio. A device's own work per cycle (its
// thread, its waits) is not the graph's and is left out.
void playSession(benchmark::State& state, size_t buses)
{
    const size_t tracks = size_t(state.range(0));
    const uint32_t cycle = uint32_t(state.range(1));
    Session s(tracks, buses);
    auto root = s.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    root->initialize();
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), *root->plan());
    s.factory.setCurrentPosition(0, *root->plan());
    root->start();
    std::vector<float> left(cycle), right(cycle);
    const uint64_t end = uint64_t((kSeconds - 3) * kRate);
    uint64_t position = 0;
    const uint64_t chunk = uint64_t(kRate * kChunkSeconds);
    auto playChunk = [&] {
        for (uint64_t done = 0; done < chunk; done += cycle) {
            AudioBufferList list;
            list.numberBuffers = 2;
            list.buffers[0] = { 1, cycle * 4, left.data() };
            list.buffers[1] = { 1, cycle * 4, right.data() };
            uint32_t flags = 0;
            AudioTimeStamp timestamp;
            VNAudioUnit::pull(*root, &list, cycle, &timestamp, &flags);
            benchmark::DoNotOptimize(list.buffers[0].data);
            benchmark::DoNotOptimize(list.buffers[1].data);
            position += cycle;
            if (position > end) {
                s.factory.setCurrentPosition(0, *root->plan()); // stay inside the 180 s
                position = 0;
            }
        }
    };
    measurePasses(state, playChunk, [&] {
        s.factory.setCurrentPosition(0, *root->plan());
        position = 0;
    });
    root->stop();
    root->uninitialize();
}

void PlaybackGraph(benchmark::State& state) { playSession(state, 0); }
BENCHMARK(PlaybackGraph)->Apply(sizes);

void PlaybackGraphWithEffects(benchmark::State& state) { playSession(state, 8); }
BENCHMARK(PlaybackGraphWithEffects)
    ->Args({ 64, 256 })
    ->ArgNames({ "tracks", "frames" })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPasses);

// The same sum as a plain loop over the same mapped samples: 16-bit to float, gain
// and constant-power pan, into two channels, cycle by cycle.
void PlainLoop(benchmark::State& state)
{
    const size_t tracks = size_t(state.range(0));
    const uint32_t cycle = uint32_t(state.range(1));
    std::vector<const int16_t*> sources;
    std::vector<float> left(tracks), right(tracks);
    for (size_t t = 0; t < tracks; ++t) {
        sources.push_back(reinterpret_cast<const int16_t*>(files()[t % kFiles]->bytes() + kKRWaveHeaderSize));
        const float angle = (panOf(t) + 1.0f) * float(M_PI / 4.0);
        left[t] = gainOf(t) * std::cos(angle);
        right[t] = gainOf(t) * std::sin(angle);
    }
    std::vector<float> outLeft(cycle), outRight(cycle), scratch(cycle);
    const uint64_t end = uint64_t((kSeconds - 3) * kRate);
    uint64_t position = 0;
    const uint64_t chunk = uint64_t(kRate * kChunkSeconds);
    auto playChunk = [&] {
        for (uint64_t done = 0; done < chunk; done += cycle) {
            std::fill(outLeft.begin(), outLeft.end(), 0.0f);
            std::fill(outRight.begin(), outRight.end(), 0.0f);
            for (size_t t = 0; t < tracks; ++t) {
                const int16_t* in = sources[t] + position;
                for (uint32_t i = 0; i < cycle; ++i)
                    scratch[i] = float(in[i]) * (1.0f / 32768.0f);
                const float gl = left[t], gr = right[t];
                for (uint32_t i = 0; i < cycle; ++i) {
                    outLeft[i] += scratch[i] * gl;
                    outRight[i] += scratch[i] * gr;
                }
            }
            benchmark::DoNotOptimize(outLeft.data());
            benchmark::DoNotOptimize(outRight.data());
            position = position + cycle < end ? position + cycle : 0;
        }
    };
    measurePasses(state, playChunk, [&] { position = 0; });
}
BENCHMARK(PlainLoop)->Apply(sizes);

} // namespace
BENCHMARK_MAIN();
