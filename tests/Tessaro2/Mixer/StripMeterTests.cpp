// A strip's meters on a real graph: the null device feeds a known level into a track
// routed through a bus, and the strip reads the track's post-fader level on the bus's
// mixer. A graph torn down while meters poll is never reached.

#include "MixerFixture.h"

#include "KRTrackViewController.h"

#include "AudioSession.h"
#include "KRMeterTable.h"
#include "KRMeterTaps.h"
#include "KRTransport.h"
#include "VNAudioSession.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// The null device's input: a constant level on every channel.
struct ConstantInput {
    std::atomic<float> level { 0.5f };
    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t)
    {
        const float v = static_cast<ConstantInput*>(context)->level.load();
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                in[c][i] = v;
    }
};

class StripMeterTest : public MixerFixture {
protected:
    void SetUp() override
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.testHooks = { &input, &ConstantInput::before, nullptr };
        AudioSession::shared().setDeviceOptions(options);
        AudioSession::shared().setPreferredIOBufferDuration(0.015625, nullptr);
        MixerFixture::SetUp();
        model->setTransport(std::make_unique<KRTransport>(*model));
    }
    void TearDown() override
    {
        model->stopLiveMonitoring();
        MixerFixture::TearDown();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
    }
    // Polls the taps until the level settles near `expected` dB (the meters smooth over
    // about 100 ms of audio), or a generous deadline passes.
    float settledDecibels(const KRSoundBus& bus, float expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        float level = -120;
        while (std::chrono::steady_clock::now() < deadline) {
            level = model->meterTaps()->postFaderDecibelsOfBus(bus);
            if (std::fabs(level - expected) < 0.25f)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return level;
    }
    ConstantInput input;
};

} // namespace

TEST_F(StripMeterTest, ATrackThroughABusIsMeteredOnTheBusMixerAfterItsFader)
{
    auto bus = model->addBus("Bus");
    auto track = addTrack();
    model->setTrackInput(track, std::string("mic"));
    model->setTrackOutput(track, bus->name());
    model->setVolume(0.5f, track);
    loop.advance(KRModel::kLiveMonitoringDelay + 0.1);
    ASSERT_TRUE(model->activeAudioGraph()) << "monitoring runs";

    KRTrackViewController strip(*model, track);
    strip.view();
    // A constant 0.5 is -6.02 dB of power; the fader at 0.5 takes 6.02 dB more.
    const float expected = float(20 * std::log10(0.5 * 0.5));
    const float level = settledDecibels(*track, expected);
    EXPECT_NEAR(level, expected, 0.25f);
    EXPECT_NEAR(strip.currentValueForVolumeLevelIndicator(nullptr),
        KRMeterTable::sharedTable().amplitudeForDecibels(level), 0.02f);

    // The fader moves the meter without a new graph.
    const VNAudioUnit* graph = model->activeAudioGraph().get();
    model->setVolume(1.0f, track);
    EXPECT_NEAR(settledDecibels(*track, float(20 * std::log10(0.5))), 20 * std::log10(0.5), 0.25);
    EXPECT_EQ(model->activeAudioGraph().get(), graph);

    // The bus is metered on the master mixer, and reads its signal too.
    EXPECT_GT(model->meterTaps()->postFaderDecibelsOfBus(*bus), -40.0f);

    // Taps kept across a teardown read silence; the strip reads 0.
    const std::shared_ptr<const KRMeterTaps> kept = model->meterTaps();
    model->stopLiveMonitoring();
    ASSERT_FALSE(model->activeAudioGraph());
    EXPECT_EQ(kept->postFaderDecibelsOfBus(*track), -120.0f);
    EXPECT_EQ(strip.currentValueForVolumeLevelIndicator(nullptr), 0.0f);
}
