// A take lands where the performer heard the playback: the null device's output is
// looped back into its input as a card with two periods hears itself (what is played
// in one cycle is captured two cycles later), the metronome clicks while a track
// records that input, and the take's clicks must fall on the played clicks, whatever
// rate the session runs at over the device's.

#include "ModelRig.h"

#include "AudioSession.h"
#include "KRAudioSegment.h"
#include "KRTrackFactory.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The device's own output, looped into its input two cycles later; what was played is
// kept (channel 0, from the device's first cycle on).
struct Loopback {
    std::vector<float> played;
    std::atomic<bool> keeping {true};
    uint64_t frame = 0; // device frames since the device opened

    Loopback() { played.reserve(size_t(48000) * 60); }

    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t cycle)
    {
        auto& self = *static_cast<Loopback*>(context);
        if (!self.keeping.load())
            return;
        if (cycle == 0) { // a device opened for another graph: its clock starts again
            self.played.clear();
            self.frame = 0;
        }
        const uint64_t roundTrip = 2 * uint64_t(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t at = self.frame + i;
            const float sample = at >= roundTrip && at - roundTrip < self.played.size() ? self.played[at - roundTrip]
                                                                                         : 0.0f;
            for (uint32_t c = 0; c < channels; ++c)
                in[c][i] = sample;
        }
    }
    static void after(void* context, const float* const* out, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<Loopback*>(context);
        if (!self.keeping.load() || channels == 0)
            return;
        for (uint32_t i = 0; i < frames && self.played.size() < self.played.capacity(); ++i)
            self.played.push_back(out[0][i]);
        self.frame += frames;
    }
};

// Where clicks start, in seconds from the first frame: the first frame above a quarter
// of the loudest, after at least 0.2 s below it.
std::vector<double> clickOnsets(const std::vector<float>& samples, double sampleRate)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    std::vector<double> onsets;
    if (peak == 0)
        return onsets;
    const auto quiet = int64_t(0.2 * sampleRate);
    int64_t lastLoud = -quiet;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 0.25f * peak)
            continue;
        if (int64_t(i) - lastLoud >= quiet)
            onsets.push_back(double(i) / sampleRate);
        lastLoud = int64_t(i);
    }
    return onsets;
}

struct RatePair {
    uint32_t session;
    double device;
};
void PrintTo(const RatePair& pair, std::ostream* out) { *out << pair.session << " Hz on " << pair.device << " Hz"; }

class KRModelTakeAlignmentTest : public ::testing::TestWithParam<RatePair> {
protected:
    void SetUp() override
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.nullSampleRate = GetParam().device;
        options.testHooks = {&loopback, &Loopback::before, &Loopback::after};
        AudioSession::shared().setDeviceOptions(options);
        rig.emplace(GetParam().session, 32, "Aligned.vtpr");
    }
    void TearDown() override { rig.reset(); }

    Loopback loopback;
    std::optional<ModelRig> rig;
};

} // namespace

TEST_P(KRModelTakeAlignmentTest, RecordedClicksFallOnThePlayedClicks)
{
    KRModel& model = *rig->model;
    const double sessionRate = GetParam().session;
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, uint32_t(sessionRate));
    ASSERT_TRUE(model.addTrack(track));
    model.setTrackInput(track, std::string("mic"));
    model.setVolume(0.0f, track); // the input is recorded, not played: no echo in the loop
    model.setMetronomeEnabled(true);

    model.record(); // at 0
    ASSERT_TRUE(model.recording());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig->graphPosition() < 3.2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    ASSERT_EQ(io.device().sampleRate(), GetParam().device);
    EXPECT_EQ(io.inputUnderrunFrames(), 0u) << "the microphone ran dry: its frames shifted";
    const double converterDelay = io.converterDelay();
    loopback.keeping = false;
    model.stop();
    ASSERT_TRUE(rig->loop.runUntil([&] { return !model.isSavingTakes(); }, 30));

    ASSERT_EQ(track->segments().size(), 1u);
    auto take = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    ASSERT_TRUE(take);
    const AudioBufferList list = take->audioBufferList();
    std::vector<float> recorded(list.buffers[0].dataByteSize / sizeof(float));
    std::memcpy(recorded.data(), list.buffers[0].data, recorded.size() * sizeof(float));

    const std::vector<double> played = clickOnsets(loopback.played, GetParam().device);
    std::vector<double> heard = clickOnsets(recorded, sessionRate);
    for (double& onset : heard)
        onset += take->range().location; // on the timeline, which started at 0 with the device
    ASSERT_GE(played.size(), 6u) << "the metronome clicked every half second";
    ASSERT_GE(heard.size(), 5u);
    // The last played clicks may have been recorded after the stop; every recorded one is compared.
    for (size_t k = 0; k < heard.size(); ++k)
        EXPECT_NEAR(heard[k], played[k], 0.001) << "click " << k << " placed " << take->range().location
                                                << " s; allowance measured for the converters "
                                                << converterDelay << " s";
}

INSTANTIATE_TEST_SUITE_P(Rates, KRModelTakeAlignmentTest,
                         ::testing::Values(RatePair {44100, 48000}, RatePair {48000, 48000}, RatePair {96000, 48000},
                                           RatePair {44100, 44100}),
                         [](const auto& info) {
                             return std::to_string(info.param.session) + "On" +
                                    std::to_string(int(info.param.device));
                         });
