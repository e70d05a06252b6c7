// Render cost of the engine's core units, in ns per frame, with side-by-side
// baselines: a plain summing loop over the mixer's very buffers, and libsoxr
// driven directly on the converter's very input.
// Run: build/bench/bench/benchEngineRender

#include "VNConverterAudioUnit.h"
#include "VNDemuxAudioUnit.h"
#include "VNMixerAudioUnit.h"
#include "VNSampleFormat.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A source that hands out pointers to prepared samples, so only the unit under
// measurement costs anything.
class PreparedSource : public VNAudioUnit {
public:
    PreparedSource(uint32_t channels, double rate, uint64_t frames, float frequency)
        : m_samples(channels, std::vector<float>(frames))
    {
        const StreamDescription format = VNSampleFormat::floatFormat(rate, channels);
        setOutputStreamFormat(&format);
        for (uint32_t c = 0; c < channels; ++c)
            for (uint64_t i = 0; i < frames; ++i)
                m_samples[c][i] = 0.5f * float(std::sin(2.0 * M_PI * frequency * double(i) / rate + c));
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint32_t c = 0; c < io->numberBuffers && c < m_samples.size(); ++c)
            io->buffers[c].data = m_samples[c].data();
        (void)frames;
        return 0;
    }
    // Read-only view of channel c's prepared samples; the plain summing baselines read it directly
    // and never call render, so they touch the same memory the mixer does.
    const float* channel(uint32_t c) const { return m_samples[c].data(); }

private:
    std::vector<std::vector<float>> m_samples;
};

// An output buffer list backed by owned per-channel float memory, one buffer per channel, each
// sized for frames float samples (4 bytes each).
struct Output {
    explicit Output(uint32_t channels, uint64_t frames)
        : memory(channels, std::vector<float>(frames))
    {
        list.numberBuffers = channels;
        reset(frames);
    }
    // A render may replace the data pointers it is handed, as PreparedSource's does, so this
    // restores them before every pull; without it a later pull would write into the previous
    // provider's samples.
    void reset(uint64_t frames)
    {
        for (uint32_t c = 0; c < list.numberBuffers; ++c)
            list.buffers[c] = { 1, uint32_t(frames * 4), memory[c].data() };
    }
    std::vector<std::vector<float>> memory;
    AudioBufferList list;
};

// Seconds per frame, shown with an SI prefix ("18.8n" is 18.8 ns).
void perFrame(benchmark::State& state, uint64_t frames)
{
    // Google Benchmark divides frames × iterations by the time, and kInvert turns that into
    // seconds per frame: 256 frames in 4.8 µs gives 4.8e-6 / 256 = 18.75 ns, shown as "18.8n".
    state.counters["per_frame"] = benchmark::Counter(
        double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr int kMixerInputs = 64;

void MixerOf64MonoInputs(benchmark::State& state)
{
    const uint64_t frames = uint64_t(state.range(0));
    const bool metering = state.range(1) != 0;
    auto mixer = std::make_shared<VNMixerAudioUnit>();
    const StreamDescription format = VNSampleFormat::floatFormat(48000, 2);
    mixer->setOutputStreamFormat(&format);
    // Each input gets its own tone, 100 + 10·i Hz, from 100 Hz for input 0 up to 730 Hz for input
    // 63.
    for (int i = 0; i < kMixerInputs; ++i)
        mixer->attach(std::make_shared<PreparedSource>(1, 48000, kVNMaximumFramesPerSlice, 100.0f + 10.0f * float(i)));
    // Volume and pan are set per input after initialize, with indices matching the order of
    // attach.
    mixer->initialize();
    mixer->setMeteringEnabled(metering);
    for (int i = 0; i < kMixerInputs; ++i) {
        mixer->setVolume(0.8f, size_t(i));
        // Spreads the inputs across the stereo field: input 0 at -1, input 32 at 0, input 63 at
        // 63/64·2 - 1 = 0.96875.
        mixer->setPan(float(i) / kMixerInputs * 2.0f - 1.0f, size_t(i));
    }
    Output out(2, frames);
    // The timestamp is default-constructed and never advanced, so every pull asks for the same
    // cycle.
    AudioTimeStamp stamp;
    for (auto _ : state) {
        uint32_t flags = 0;
        out.reset(frames);
        benchmark::DoNotOptimize(VNAudioUnit::pull(*mixer, &out.list, frames, &stamp, &flags));
        benchmark::ClobberMemory();
    }
    perFrame(state, frames);
}
// Four runs: 256 and 4096 frames, each with metering off and on.
BENCHMARK(MixerOf64MonoInputs)->ArgsProduct({ { 256, 4096 }, { 0, 1 } })->ArgNames({ "frames", "metering" });

// The same 64 buffers summed into two outputs with a fixed gain each: the least any
// stereo mixer must do.
void PlainStereoSumOf64Buffers(benchmark::State& state)
{
    const uint64_t frames = uint64_t(state.range(0));
    std::vector<std::unique_ptr<PreparedSource>> inputs;
    for (int i = 0; i < kMixerInputs; ++i)
        inputs.push_back(
            std::make_unique<PreparedSource>(1, 48000, kVNMaximumFramesPerSlice, 100.0f + 10.0f * float(i)));
    std::vector<float> left(frames), right(frames);
    // The sums are cleared each iteration, because the loop accumulates with += and would
    // otherwise grow across iterations.
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (int k = 0; k < kMixerInputs; ++k) {
            // __restrict tells the compiler the input and both outputs don't overlap, so the inner
            // loop can be vectorised; it is the cheapest form this summing can take.
            const float* __restrict in = inputs[size_t(k)]->channel(0);
            // Fixed gains stand in for the mixer's per-input volume and pan; only the two
            // multiplies and adds per sample are counted.
            const float gl = 0.5f, gr = 0.7f;
            float* __restrict l = left.data();
            float* __restrict r = right.data();
            for (uint64_t i = 0; i < frames; ++i) {
                l[i] += in[i] * gl;
                r[i] += in[i] * gr;
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    perFrame(state, frames);
}
BENCHMARK(PlainStereoSumOf64Buffers)->Arg(256)->Arg(4096)->ArgName("frames");

// And into one output without gains.
void PlainMonoSumOf64Buffers(benchmark::State& state)
{
    const uint64_t frames = uint64_t(state.range(0));
    std::vector<std::unique_ptr<PreparedSource>> inputs;
    for (int i = 0; i < kMixerInputs; ++i)
        inputs.push_back(
            std::make_unique<PreparedSource>(1, 48000, kVNMaximumFramesPerSlice, 100.0f + 10.0f * float(i)));
    std::vector<float> sum(frames);
    for (auto _ : state) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (int k = 0; k < kMixerInputs; ++k) {
            const float* __restrict in = inputs[size_t(k)]->channel(0);
            float* __restrict s = sum.data();
            for (uint64_t i = 0; i < frames; ++i)
                s[i] += in[i];
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    perFrame(state, frames);
}
BENCHMARK(PlainMonoSumOf64Buffers)->Arg(256)->Arg(4096)->ArgName("frames");

// A stereo source written by the provider into the demux's lines, fanned out to 16
// clients pulling stereo each cycle.
class WritingSource : public VNAudioUnit {
public:
    // Unlike PreparedSource, this source writes into whatever buffers it is given, so the cost of
    // filling the demux's storage is part of the measurement.
    WritingSource()
    {
        const StreamDescription format = VNSampleFormat::floatFormat(48000, 2);
        setOutputStreamFormat(&format);
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            auto* out = static_cast<float*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = float(i) * 1e-4f;
        }
        return 0;
    }
};

void DemuxFanOutTo16(benchmark::State& state)
{
    const uint64_t frames = uint64_t(state.range(0));
    auto demux = std::make_shared<VNDemuxAudioUnit>();
    const StreamDescription format = VNSampleFormat::floatFormat(48000, 2);
    demux->setOutputStreamFormat(&format);
    demux->attach(std::make_shared<WritingSource>());
    std::vector<std::shared_ptr<VNAudioUnit>> clients;
    // Sixteen plain units, each attached to the one demux, stand in for the clients that share its
    // output.
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_shared<VNAudioUnit>());
        clients.back()->attach(demux);
    }
    for (auto& client : clients)
        client->initialize();
    Output out(2, frames);
    AudioTimeStamp stamp;
    for (auto _ : state) {
        // All 16 clients are pulled in one cycle with the same timestamp, so each iteration costs
        // one fan-out to 16 readers.
        for (auto& client : clients) {
            uint32_t flags = 0;
            out.reset(frames);
            benchmark::DoNotOptimize(VNAudioUnit::pull(*client->provider(), &out.list, frames, &stamp, &flags));
        }
        benchmark::ClobberMemory();
    }
    perFrame(state, frames);
}
BENCHMARK(DemuxFanOutTo16)->Arg(256)->Arg(4096)->ArgName("frames");

constexpr double kFrom = 44100, kTo = 48000;
// Each pull asks for 512 output frames; at 44100 → 48000 that needs about 512 · 44100 / 48000 ≈
// 470 input frames.
constexpr uint64_t kRequest = 512;

void ConverterStereo44100To48000(benchmark::State& state)
{
    // The source holds kVNMaximumFramesPerSlice frames, and its render only hands out pointers, so
    // the converter's resampling is the main cost.
    auto source = std::make_shared<PreparedSource>(2, kFrom, kVNMaximumFramesPerSlice, 1000.0f);
    auto converter = std::make_shared<VNConverterAudioUnit>();
    const StreamDescription format = VNSampleFormat::floatFormat(kTo, 2);
    converter->setOutputStreamFormat(&format);
    converter->attach(source);
    converter->initialize();
    converter->start();
    Output out(2, kRequest);
    AudioTimeStamp stamp;
    for (auto _ : state) {
        uint32_t flags = 0;
        out.reset(kRequest);
        benchmark::DoNotOptimize(VNAudioUnit::pull(*converter, &out.list, kRequest, &stamp, &flags));
        benchmark::ClobberMemory();
    }
    // The per-frame figure is per output frame at 48 kHz.
    perFrame(state, kRequest);
}
BENCHMARK(ConverterStereo44100To48000);

// libsoxr on its own: the same input blocks, the same output requests.
void SoxrDirectStereo44100To48000(benchmark::State& state)
{
    PreparedSource source(2, kFrom, kVNMaximumFramesPerSlice, 1000.0f);
    // SOXR_FLOAT32_S is split (planar) float, which matches the separate per-channel arrays passed
    // below.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // soxr runs on one thread, as a single-threaded render of the converter would.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(kFrom, kTo, 2, nullptr, &io, &quality, &runtime);
    std::vector<float> left(kRequest), right(kRequest);
    uint64_t blockLeft = 0, blockOffset = 0;
    for (auto _ : state) {
        uint64_t made = 0;
        while (made < kRequest) {
            // When the 512-frame input block is used up, reading restarts at offset 0 of the same
            // prepared samples, so soxr is fed the same input in every cycle.
            if (blockLeft == 0) {
                blockLeft = kRequest;
                blockOffset = 0;
            }
            const float* in[2] = { source.channel(0) + blockOffset, source.channel(1) + blockOffset };
            float* out[2] = { left.data() + made, right.data() + made };
            size_t used = 0, done = 0;
            // soxr may consume part of the block and produce fewer frames than asked; used and
            // done move the input offset and the output position forward until 512 frames have
            // been made.
            soxr_process(soxr, in, blockLeft, &used, out, kRequest - made, &done);
            blockLeft -= used;
            blockOffset += used;
            made += done;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    // The soxr instance lives across all iterations, so its filter state carries from one request
    // to the next, as the converter's does.
    soxr_delete(soxr);
    perFrame(state, kRequest);
}
BENCHMARK(SoxrDirectStereo44100To48000);

} // namespace

BENCHMARK_MAIN();
