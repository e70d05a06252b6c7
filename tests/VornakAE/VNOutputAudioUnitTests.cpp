#include "DeviceTestSupport.h"
#include "EngineTestSupport.h"
#include "VNAudioUnitRegistry.h"
#include "VNConverterAudioUnit.h"
#include "VNInputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace EngineTest;

namespace {

// A staircase source that notes whether it was ever pulled while not running.
class StartAwareSource : public SignalSource {
public:
    using SignalSource::SignalSource;
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t* flags) noexcept override
    {
        pulledWhileStopped = pulledWhileStopped || !running();
        return SignalSource::render(io, frames, timestamp, flags);
    }
    std::atomic<bool> pulledWhileStopped { false };
};

// Plays the microphone: input unit -> output unit, the live graph's smallest form.
struct MicGraph {
    std::shared_ptr<VNInputAudioUnit> input = std::make_shared<VNInputAudioUnit>();
    std::shared_ptr<VNOutputAudioUnit> output = std::make_shared<VNOutputAudioUnit>();
    explicit MicGraph(double rate, uint32_t channels = 2)
    {
        const StreamDescription format = floatFormat(rate, channels);
        input->setOutputStreamFormat(&format);
        output->attach(input);
    }
};

class DeviceUnitsTest : public ::testing::Test {
protected:
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();

    // Runs the graph ending in `output` for `cycles` device cycles and takes it down.
    void run(VNOutputAudioUnit& output, DeviceTest::Harness& harness, uint64_t cycles)
    {
        ASSERT_TRUE(output.initialize());
        ASSERT_TRUE(output.start());
        EXPECT_TRUE(hal.device().isRunning());
        ASSERT_TRUE(harness.waitForCycles(cycles));
        output.stop();
        EXPECT_FALSE(hal.device().isRunning());
    }
    void takeDown(VNOutputAudioUnit& output)
    {
        output.uninitialize();
        EXPECT_FALSE(hal.isDeviceOpen());
        EXPECT_EQ(hal.provider(), nullptr);
        EXPECT_EQ(hal.client(), nullptr);
    }
};

// The device frame at which `rampSample` took this value.
double lineFrame(float sample) { return double(sample) / (0.01 / 48000.0); }

} // namespace

TEST_F(DeviceUnitsTest, AGraphAtTheDeviceRateIsPlayedDirectlyAndStartsBeforeTheDevice)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<StartAwareSource>(2, 48000);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    run(*output, harness, 50);
    EXPECT_EQ(hal.provider(), output) << "no converter at equal rates";
    EXPECT_FALSE(source->pulledWhileStopped) << "the device pulled a graph that was not running";
    for (size_t i = 0; i < 50 * 1440; ++i)
        ASSERT_EQ(harness.output(0)[i], source->value(0, i)) << i;
    EXPECT_EQ(harness.violations(), 0u);
    takeDown(*output);
    EXPECT_EQ(source->client(), output.get());
}

TEST_F(DeviceUnitsTest, AGraphAtAnotherRateGetsOneConverterToTheDeviceRate)
{
    DeviceTest::Harness harness(48000 * 2, 2, 48000);
    auto source = std::make_shared<SignalSource>(2, 44100, SignalSource::Signal::Sine);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    run(*output, harness, 40);
    auto converter = std::dynamic_pointer_cast<VNConverterAudioUnit>(hal.provider());
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->provider(), output);
    EXPECT_EQ(converter->outputStreamFormat()->sampleRate, 48000);
    EXPECT_EQ(hal.device().sampleRate(), 48000);
    // The 1 kHz sine keeps its frequency and never jumps.
    const std::vector<float>& played = harness.output(0);
    size_t crossings = 0;
    float largestStep = 0;
    for (size_t i = 4800; i < 4800 + 48000; ++i) {
        crossings += (played[i - 1] < 0) != (played[i] < 0);
        largestStep = std::max(largestStep, std::fabs(played[i] - played[i - 1]));
    }
    EXPECT_NEAR(double(crossings), 2000, 2);
    EXPECT_LT(largestStep, 0.14f); // 2 pi 1000 / 48000 = 0.131 at most for the sine itself
    EXPECT_EQ(harness.violations(), 0u);
    takeDown(*output);
}

// The microphone played straight back on the null device: exact, no latency.
TEST_F(DeviceUnitsTest, MicrophoneAtTheDeviceRateComesBackExactly)
{
    DeviceTest::Harness harness;
    AudioSession::shared().setPreferredIOBufferDuration(256.0 / 48000, nullptr);
    MicGraph graph(48000);
    run(*graph.output, harness, 200);
    EXPECT_EQ(hal.client(), graph.input.get()) << "attached directly";
    EXPECT_EQ(graph.input->provider(), VNInputOutputAudioUnit::sharedInstance());
    EXPECT_TRUE(hal.isDuplex());
    for (uint32_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 200 * 256; ++i)
            ASSERT_EQ(harness.output(c)[i], DeviceTest::inputSample(i, c)) << "channel " << c << " frame " << i;
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(harness.violations(), 0u);
    takeDown(*graph.output);
    EXPECT_EQ(graph.input->provider(), nullptr);
}

// A graph at another rate than the device: the microphone goes through a
// converter each way, and a straight line stays straight, so no frame was lost or
// repeated on the way, whatever the rates and the cycle length.
TEST_F(DeviceUnitsTest, MicrophoneAcrossARateConversionHasNoGapsOrRepeats)
{
    struct Case {
        double deviceRate, graphRate;
        uint32_t cycleFrames;
    };
    const Case cases[] = {
        { 48000, 44100, 1440 }, { 48000, 44100, 256 }, { 48000, 44100, 64 },
        { 96000, 22050, 240 },  { 44100, 48000, 4096 }, { 22050, 96000, 512 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " / " << c.graphRate << " / " << c.cycleFrames);
        const size_t seconds = 4;
        DeviceTest::Harness harness(size_t(c.deviceRate) * (seconds + 1), 2, c.deviceRate, &DeviceTest::rampSample);
        AudioSession::shared().setPreferredIOBufferDuration(c.cycleFrames / c.deviceRate, nullptr);
        MicGraph graph(c.graphRate);
        run(*graph.output, harness, uint64_t(seconds * c.deviceRate / c.cycleFrames) + 1);
        ASSERT_NE(std::dynamic_pointer_cast<VNConverterAudioUnit>(hal.provider()), nullptr);
        auto inputConverter = std::dynamic_pointer_cast<VNConverterAudioUnit>(graph.input->provider());
        ASSERT_NE(inputConverter, nullptr);
        EXPECT_EQ(hal.client(), inputConverter.get());
        EXPECT_EQ(hal.inputUnderrunFrames(), 0u) << "the microphone ran dry";
        EXPECT_EQ(hal.inputOverflowFrames(), 0u);
        EXPECT_LE(hal.inputLeadFrames(), int64_t(hal.inputCushionFrames()));

        // Once the line arrives, every sample lies on it at one constant delay.
        const std::vector<float>& played = harness.output(0);
        const size_t end = std::min(harness.framesRecorded(), size_t(c.deviceRate) * seconds);
        size_t start = 0;
        while (start < end && lineFrame(played[start]) < 0.1 * c.deviceRate)
            ++start;
        ASSERT_LT(start, end / 2) << "the microphone never came through";
        const double delay = double(start) - lineFrame(played[start]);
        double worst = 0;
        for (size_t i = start; i < end; ++i)
            worst = std::max(worst, std::fabs(double(i) - lineFrame(played[i]) - delay));
        std::printf("device %.0f Hz, graph %.0f Hz, %u-frame cycles: microphone delay %.1f frames "
                    "(cushion %llu, largest lead %lld), worst deviation %.3f frames\n",
                    c.deviceRate, c.graphRate, c.cycleFrames, delay,
                    static_cast<unsigned long long>(hal.inputCushionFrames()),
                    static_cast<long long>(hal.inputLeadFrames()), worst);
        // Resampling bends the line by a fraction of a frame; a lost or repeated
        // block moves it by the block, 64 frames at least.
        EXPECT_LT(worst, 2.0);
        for (size_t i = start; i < end; ++i)
            ASSERT_EQ(harness.output(1)[i], -played[i]) << i;
        EXPECT_EQ(harness.violations(), 0u);
        takeDown(*graph.output);
    }
}

TEST_F(DeviceUnitsTest, AFailedDeviceUndoesTheAttachmentAndALaterTrySucceeds)
{
    const std::string saved = std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "";
    setenv("JACK_DEFAULT_SERVER", "tessaro2-no-such-server", 1);
    AudioDeviceOptions jackOnly;
    jackOnly.backend = AudioBackend::Jack;
    AudioSession::shared().setDeviceOptions(jackOnly);
    auto source = std::make_shared<SignalSource>(2, 48000);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    EXPECT_FALSE(output->initialize());
    setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
    EXPECT_FALSE(output->initialized());
    EXPECT_EQ(hal.provider(), nullptr);
    EXPECT_FALSE(hal.isDeviceOpen());

    DeviceTest::Harness harness;
    run(*output, harness, 3);
    EXPECT_EQ(harness.output(1)[10], source->value(1, 10));
    takeDown(*output);
}

TEST_F(DeviceUnitsTest, TheInputUnitTakesOnlyTheSharedUnitAndASecondOneHearsSilence)
{
    DeviceTest::Harness harness;
    MicGraph graph(48000);
    EXPECT_FALSE(graph.input->attach(std::make_shared<SignalSource>(2, 48000)));
    EXPECT_EQ(graph.input->provider(), nullptr);
    ASSERT_TRUE(graph.output->initialize());

    auto second = std::make_shared<VNInputAudioUnit>();
    const StreamDescription format = floatFormat(48000, 2);
    second->setOutputStreamFormat(&format);
    EXPECT_TRUE(second->initialize());
    EXPECT_EQ(second->provider(), nullptr) << "refused by the shared unit";
    Buffers buffers(2, 64);
    for (auto& channel : buffers.memory)
        std::fill(channel.begin(), channel.end(), uint8_t(0x7F));
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(*second, &buffers.list, 64, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_EQ(buffers.channel(1)[63], 0.0f);
    second->uninitialize();
    EXPECT_EQ(hal.client(), graph.input.get()) << "the first input keeps the shared unit";
    takeDown(*graph.output);
}

TEST_F(DeviceUnitsTest, VolumeMuteAndSwitchesForwardToTheSharedUnit)
{
    DeviceTest::Harness harness;
    MicGraph graph(48000);
    EXPECT_EQ(graph.output->volume(), 0.0f);
    ASSERT_TRUE(graph.output->initialize());
    graph.output->setVolume(0.5f);
    EXPECT_EQ(hal.outputVolume(), 0.5f);
    graph.output->setMuted(true);
    EXPECT_TRUE(hal.outputMuted());
    graph.output->setMuted(false);
    graph.input->setAGCEnabled(true);
    EXPECT_TRUE(hal.AGCEnabled());
    graph.input->setAGCEnabled(false);
    graph.input->setBypassesVoiceProcessing(false);
    EXPECT_FALSE(hal.bypassesVoiceProcessing());
    graph.input->setBypassesVoiceProcessing(true);
    takeDown(*graph.output);
}

TEST(VNDeviceUnitRegistry, TheDeviceUnitsAreMadeByName)
{
    VNInputOutputAudioUnit::registerUnitClasses();
    EXPECT_NE(std::dynamic_pointer_cast<VNOutputAudioUnit>(VNAudioUnitRegistry::shared().makeUnit("VNOutputAudioUnit")),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<VNInputAudioUnit>(VNAudioUnitRegistry::shared().makeUnit("VNInputAudioUnit")),
              nullptr);
}
