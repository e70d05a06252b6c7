// Cost of each effect per second of stereo audio at 48 kHz, rendered in 256-frame
// cycles: "core_pct" is the share of one core an instance takes (100 = one core
// busy for every second of audio). A plain copy of the same buffers is the baseline.
// Run: build/bench/bench/benchEffectsRender

#include "VN3DReverbAudioUnit.h"
#include "VNDelayAudioUnit.h"
#include "VNPitchAudioUnit.h"
#include "VNReverbAudioUnit.h"
#include "VNSampleFormat.h"
#include "VNVarispeedAudioUnit.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr uint64_t kFrames = 256;

// Hands out pointers to a prepared stereo tone, so only the effect costs anything.
class PreparedSource : public VNAudioUnit {
public:
    PreparedSource()
        : m_samples(2, std::vector<float>(kVNMaximumFramesPerSlice))
    {
        const StreamDescription format = VNSampleFormat::floatFormat(kRate, 2);
        setOutputStreamFormat(&format);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint64_t i = 0; i < kVNMaximumFramesPerSlice; ++i)
                m_samples[c][i] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / kRate + c));
    }
    VNStatus render(AudioBufferList* io, uint64_t, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint32_t c = 0; c < io->numberBuffers && c < 2; ++c)
            io->buffers[c].data = m_samples[c].data();
        return 0;
    }

private:
    std::vector<std::vector<float>> m_samples;
};

void reportCost(benchmark::State& state)
{
    // Percent of a core per second of audio: time / (iterations x audio per iteration x 100).
    state.counters["core_pct"] = benchmark::Counter(
        double(kFrames) / kRate / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void renderEffect(benchmark::State& state, const std::shared_ptr<VNAudioUnit>& effect)
{
    effect->attach(std::make_shared<PreparedSource>());
    if (!effect->initialize() || !effect->start()) {
        state.SkipWithError("the effect did not initialise");
        return;
    }
    std::vector<float> left(kFrames), right(kFrames);
    AudioTimeStamp timestamp;
    for (auto _ : state) {
        AudioBufferList list;
        list.numberBuffers = 2;
        list.buffers[0] = { 1, uint32_t(kFrames * 4), left.data() };
        list.buffers[1] = { 1, uint32_t(kFrames * 4), right.data() };
        uint32_t flags = 0;
        benchmark::DoNotOptimize(VNAudioUnit::pull(*effect, &list, kFrames, &timestamp, &flags));
        benchmark::DoNotOptimize(left.data());
        timestamp.sampleTime += double(kFrames);
    }
    reportCost(state);
}

void Delay(benchmark::State& state)
{
    auto delay = std::make_shared<VNDelayAudioUnit>();
    delay->setReflections(5);
    delay->setDelay(0.3);
    renderEffect(state, delay);
}

void Reverb3D(benchmark::State& state) { renderEffect(state, std::make_shared<VN3DReverbAudioUnit>()); }

void Reverb(benchmark::State& state) { renderEffect(state, std::make_shared<VNReverbAudioUnit>()); }

void Varispeed(benchmark::State& state)
{
    auto varispeed = std::make_shared<VNVarispeedAudioUnit>();
    varispeed->setRate(float(state.range(0)) / 100.0f);
    renderEffect(state, varispeed);
}

void Pitch(benchmark::State& state)
{
    auto pitch = std::make_shared<VNPitchAudioUnit>();
    pitch->setPitch(int32_t(state.range(0)));
    renderEffect(state, pitch);
}

// Baseline: copying the two channels, what any effect costs at the least.
void PlainCopy(benchmark::State& state)
{
    PreparedSource source;
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state) {
        AudioBufferList list;
        list.numberBuffers = 2;
        uint32_t flags = 0;
        source.render(&list, kFrames, nullptr, &flags);
        std::memcpy(left.data(), list.buffers[0].data, kFrames * 4);
        std::memcpy(right.data(), list.buffers[1].data, kFrames * 4);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    reportCost(state);
}

} // namespace

BENCHMARK(PlainCopy);
BENCHMARK(Delay);
BENCHMARK(Reverb3D);
BENCHMARK(Reverb);
BENCHMARK(Varispeed)->Arg(50)->Arg(150)->Arg(400);
BENCHMARK(Pitch)->Arg(700)->Arg(-1200);

BENCHMARK_MAIN();
