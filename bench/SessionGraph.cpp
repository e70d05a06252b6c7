// Render cost of the session graph, side by side with a plain loop doing the same
// arithmetic: N mono 16-bit tracks of 180 s (segments over eight memory-mapped files)
// played through the playback graph on the null device running free, against a loop
// that sums the same mapped samples with the same gains and pans into two channels.
//
// Counters: "cpu_share" is render seconds per second of audio (1.0 = one whole core);
// the playback graph's share over the plain loop's is the graph's overhead.

#include "AudioDevice.h"
#include "KRAudioGraphFactory.h"
#include "KRAutomationAudioUnit.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "VNMemoryMappedFile.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 180;
constexpr size_t kFiles = 8;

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
            list.push_back(std::move(file));
        }
        return list;
    }();
    return made;
}

// 8, 32 and 128 tracks at 256-frame cycles, and 64 tracks at 128 frames.
void sizes(benchmark::internal::Benchmark* bench)
{
    bench->ArgsProduct({ { 8, 32, 128 }, { 256 } })
        ->Args({ 64, 128 })
        ->ArgNames({ "tracks", "frames" })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
}

float gainOf(size_t track) { return 0.2f + 0.6f * float(track % 5) / 4.0f; }
float panOf(size_t track) { return -1.0f + 2.0f * float(track % 7) / 6.0f; }

struct Session {
    explicit Session(size_t tracks)
        : model("/nonexistent/KRModel.plist")
        , session(std::make_shared<KRSoundSession>(uint32_t(kRate), 16, ""))
    {
        const StreamDescription format = monoFormat();
        const uint64_t bytes = uint64_t(kSeconds * kRate) * 2;
        for (size_t t = 0; t < tracks; ++t) {
            auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
            track->setName("track" + std::to_string(t));
            track->setOutput("output");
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

struct Player {
    static void cycle(void* context, const AudioDeviceCycle& cycle)
    {
        auto& self = *static_cast<Player*>(context);
        AudioBufferList list;
        list.numberBuffers = cycle.outputChannels;
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            list.buffers[c] = { 1, uint32_t(cycle.frames * 4), cycle.output[c] };
        uint32_t flags = 0;
        AudioTimeStamp timestamp;
        VNAudioUnit::pull(*self.root, &list, cycle.frames, &timestamp, &flags);
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            if (list.buffers[c].data != cycle.output[c])
                std::memcpy(cycle.output[c], list.buffers[c].data, cycle.frames * 4);
        self.frames.fetch_add(cycle.frames, std::memory_order_release);
    }
    VNAudioUnit* root = nullptr;
    std::atomic<uint64_t> frames { 0 };
};

// The playback graph on the null device, free-running: wall time per second of audio.
void PlaybackGraph(benchmark::State& state)
{
    const size_t tracks = size_t(state.range(0));
    const uint32_t cycle = uint32_t(state.range(1));
    Session s(tracks);
    auto root = s.factory.playbackAndRecordingGraphForSession(KRGraphDescription::of(*s.session, s.model));
    root->initialize();
    s.factory.applyParametersOfSession(KRGraphDescription::of(*s.session, s.model), root.get());
    s.factory.setCurrentPosition(0, root.get());
    root->start();
    Player player;
    player.root = root.get();
    AudioDevice device;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    AudioDeviceRequest request;
    request.sampleRate = kRate;
    request.bufferFrames = cycle;
    Error error;
    if (!device.open(options, request, &Player::cycle, &player, &error) || !device.start(&error)) {
        state.SkipWithError(error.description.c_str());
        return;
    }
    const uint64_t chunk = uint64_t(kRate * 2); // two seconds of audio per iteration
    double rendered = 0, spent = 0;
    for (auto _ : state) {
        const uint64_t from = player.frames.load(std::memory_order_acquire);
        const auto begin = std::chrono::steady_clock::now();
        while (player.frames.load(std::memory_order_acquire) < from + chunk)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const uint64_t done = player.frames.load(std::memory_order_acquire) - from;
        state.SetIterationTime(elapsed);
        rendered += double(done) / kRate;
        spent += elapsed;
        if (player.frames.load() > uint64_t((kSeconds - 3) * kRate))
            s.factory.setCurrentPosition(0, root.get()); // stay inside the 180 s
    }
    device.stop();
    device.close();
    root->stop();
    root->uninitialize();
    state.counters["cpu_share"] = spent / rendered;
}
BENCHMARK(PlaybackGraph)->Apply(sizes);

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
    const uint64_t chunk = uint64_t(kRate * 2);
    double rendered = 0, spent = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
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
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(elapsed);
        rendered += double(chunk) / kRate;
        spent += elapsed;
    }
    state.counters["cpu_share"] = spent / rendered;
}
BENCHMARK(PlainLoop)->Apply(sizes);

} // namespace
BENCHMARK_MAIN();
