#include "DeviceTestSupport.h"
#include "EngineTestSupport.h"
#include "VNAudioUnitRegistry.h"
#include "VNConverterAudioUnit.h"
#include "VNInputAudioUnit.h"
#include "VNMixerAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include "MainRunLoop.h"
#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace EngineTest;

namespace {

// A staircase source that notes whether it was ever pulled while not running.
class StartAwareSource : public SignalSource {
public:
    using SignalSource::SignalSource;
    VNStatus render(
        AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override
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

    void TearDown() override { hal.closeDevice(); }

    // Runs the graph ending in `output` for `cycles` device cycles, stops it and closes
    // the device, so that what it played can be read.
    void run(VNOutputAudioUnit& output, DeviceTest::Harness& harness, uint64_t cycles)
    {
        ASSERT_TRUE(output.initialize());
        ASSERT_TRUE(output.start());
        EXPECT_TRUE(hal.plays(&output));
        // The cycle under way when it was handed over may still play silence.
        ASSERT_TRUE(harness.waitForCycles(cycles + 1));
        output.stop();
        EXPECT_FALSE(hal.plays(&output));
        EXPECT_TRUE(hal.device().isRunning()) << "the device stays open and plays silence";
        hal.closeDevice();
    }
    void takeDown(VNOutputAudioUnit& output) { output.uninitialize(); }
};

// Frames of the graph's rate after a step in the microphone before the resamplers
// are back on the line.
constexpr double kSettleFrames = 2048;

// The device frame at which `rampSample` took this value.
double lineFrame(float sample) { return double(sample) / (0.01 / 48000.0); }

} // namespace

TEST_F(DeviceUnitsTest, AGraphAtTheDeviceRateIsPlayedDirectlyAndOnlyWhileItRuns)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<StartAwareSource>(2, 48000);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    run(*output, harness, 50);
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
    EXPECT_EQ(graph.input->provider(), nullptr) << "read directly";
    const uint64_t offset = harness.inputOffset();
    for (uint32_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 200 * 256; ++i)
            ASSERT_EQ(harness.output(c)[i], DeviceTest::inputSample(offset + i, c))
                << "channel " << c << " frame " << i;
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(harness.violations(), 0u);
    takeDown(*graph.output);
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
        { 48000, 44100, 1440 },
        { 48000, 44100, 256 },
        { 48000, 44100, 64 },
        { 96000, 22050, 240 },
        { 44100, 48000, 4096 },
        { 22050, 96000, 512 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceRate << " / " << c.graphRate << " / " << c.cycleFrames);
        const size_t seconds = 4;
        DeviceTest::Harness harness(size_t(c.deviceRate) * (seconds + 1), 2, c.deviceRate, &DeviceTest::rampSample);
        AudioSession::shared().setPreferredIOBufferDuration(c.cycleFrames / c.deviceRate, nullptr);
        MicGraph graph(c.graphRate);
        ASSERT_TRUE(graph.output->initialize());
        const uint64_t cushion = hal.inputCushionFrames();
        ASSERT_TRUE(graph.output->start());
        EXPECT_GT(hal.inputCushionFrames(), cushion) << "a graph behind converters hears a cushion first";
        ASSERT_TRUE(harness.waitForCycles(uint64_t(seconds * c.deviceRate / c.cycleFrames) + 2));
        // What the counts say of this graph, read while the device plays it.
        const uint64_t playedCushion = hal.inputCushionFrames();
        const int64_t lead = hal.inputLeadFrames();
        const uint64_t underruns = hal.inputUnderrunFrames(), overflows = hal.inputOverflowFrames();
        graph.output->stop();
        hal.closeDevice();
        auto inputConverter = std::dynamic_pointer_cast<VNConverterAudioUnit>(graph.input->provider());
        ASSERT_NE(inputConverter, nullptr);
        EXPECT_EQ(underruns, 0u) << "the microphone ran dry";
        EXPECT_EQ(overflows, 0u);
        EXPECT_LE(lead, int64_t(playedCushion + c.cycleFrames));

        // Once the line arrives, every sample lies on it at one constant delay. The line
        // comes in mid-way (the device ran before the graph was handed over): the
        // resamplers ring on that step for a few hundred frames, which are left out.
        const std::vector<float>& played = harness.output(0);
        const size_t end = std::min(harness.framesRecorded(), size_t(c.deviceRate) * seconds);
        size_t start = 0;
        while (start < end && played[start] == 0.0f)
            ++start;
        start += size_t(std::ceil(kSettleFrames * std::max(1.0, c.deviceRate / c.graphRate)));
        ASSERT_LT(start, end / 2) << "the microphone never came through";
        const double delay = double(start) - lineFrame(played[start]);
        double worst = 0;
        for (size_t i = start; i < end; ++i)
            worst = std::max(worst, std::fabs(double(i) - lineFrame(played[i]) - delay));
        std::printf("device %.0f Hz, graph %.0f Hz, %u-frame cycles: microphone delay %.1f frames "
                    "(cushion %llu, largest lead %lld), worst deviation %.3f frames\n",
            c.deviceRate, c.graphRate, c.cycleFrames, delay, static_cast<unsigned long long>(hal.inputCushionFrames()),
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
    EXPECT_FALSE(output->deviceError().description.empty());
    EXPECT_FALSE(output->start());
    EXPECT_FALSE(hal.isDeviceOpen());

    DeviceTest::Harness harness;
    run(*output, harness, 3);
    EXPECT_EQ(harness.output(1)[10], source->value(1, 10));
    EXPECT_TRUE(output->initialized()) << "the later try initialised it";
    takeDown(*output);
    EXPECT_FALSE(output->initialized());
}

// Two input units in the graph the device plays: the first to read has the microphone,
// the second hears silence; nothing is read twice.
TEST_F(DeviceUnitsTest, OfTwoInputUnitsInOneGraphTheSecondHearsSilence)
{
    DeviceTest::Harness harness;
    AudioSession::shared().setPreferredIOBufferDuration(256.0 / 48000, nullptr);
    auto first = std::make_shared<VNInputAudioUnit>();
    auto second = std::make_shared<VNInputAudioUnit>();
    EXPECT_FALSE(first->attach(std::make_shared<SignalSource>(2, 48000))) << "nothing can be its provider";
    const StreamDescription mono = floatFormat(48000, 1);
    first->setOutputStreamFormat(&mono);
    second->setOutputStreamFormat(&mono);
    // Left: the first input, right: the second.
    auto both = std::make_shared<VNMixerAudioUnit>();
    const StreamDescription stereo = floatFormat(48000, 2);
    both->setOutputStreamFormat(&stereo);
    ASSERT_TRUE(both->attach(first));
    ASSERT_TRUE(both->attach(second));
    both->setPan(-1.0f, 0);
    both->setPan(1.0f, 1);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(both));
    run(*output, harness, 50);
    const uint64_t offset = harness.inputOffset();
    for (size_t i = 0; i < 50 * 256; ++i) {
        ASSERT_EQ(harness.output(0)[i], DeviceTest::inputSample(offset + i, 0)) << i;
        ASSERT_EQ(harness.output(1)[i], 0.0f) << i;
    }
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    takeDown(*output);
}

// Starting the next graph replaces the one that plays from the device's next cycle on:
// the device is not opened again, and the first graph, stopped after, is never pulled
// while it does not run.
TEST_F(DeviceUnitsTest, TheNextGraphReplacesTheOneThatPlaysOnTheSameDevice)
{
    DeviceTest::Harness harness(48000 * 8);
    AudioSession::shared().setPreferredIOBufferDuration(256.0 / 48000, nullptr);
    auto firstSource = std::make_shared<StartAwareSource>(2, 48000, SignalSource::Signal::DC);
    firstSource->levels = { 0.5f, 0.5f };
    auto secondSource = std::make_shared<StartAwareSource>(2, 48000, SignalSource::Signal::DC);
    secondSource->levels = { -0.5f, -0.5f };
    auto first = std::make_shared<VNOutputAudioUnit>();
    auto second = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(first->attach(firstSource));
    ASSERT_TRUE(second->attach(secondSource));
    ASSERT_TRUE(first->initialize());
    const uint64_t openings = hal.deviceOpenings();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(harness.waitForCycles(10));
    ASSERT_TRUE(second->initialize());
    ASSERT_TRUE(second->start());
    first->stop(); // the device left it already: no silence between the two
    ASSERT_TRUE(harness.waitForCycles(10));
    second->stop();
    EXPECT_EQ(hal.deviceOpenings(), openings);
    hal.closeDevice();
    EXPECT_FALSE(firstSource->pulledWhileStopped);
    EXPECT_FALSE(secondSource->pulledWhileStopped);
    const std::vector<float>& played = harness.output(0);
    size_t at = 0;
    while (at < harness.framesRecorded() && played[at] == 0.5f)
        ++at;
    EXPECT_GT(at, 0u);
    const size_t switched = at;
    while (at < harness.framesRecorded() && played[at] == -0.5f)
        ++at;
    EXPECT_GT(at, switched) << "the second graph followed the first at once";
    takeDown(*first);
    takeDown(*second);
}

// A device cycle that does not come back while its graph is taken back leaves that
// graph running and whole: the cycle may render it once it comes back. It stops once the
// device has left it.
TEST_F(DeviceUnitsTest, AGraphAStuckCycleMayStillRenderIsNeitherStoppedNorTakenApart)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<DeviceTest::Hanging<SignalSource>>(2, 48000);
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    ASSERT_TRUE(output->initialize());
    ASSERT_TRUE(output->start());
    ASSERT_TRUE(harness.waitForCycles(3));
    source->hang.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!source->hanging.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(source->hanging.load());

    output->stop(); // gives up waiting for the device
    EXPECT_FALSE(hal.plays(output.get()));
    EXPECT_TRUE(output->running());
    output->uninitialize();
    EXPECT_TRUE(output->initialized());
    EXPECT_FALSE(source->stopped.load() || source->uninitialized.load());
    EXPECT_FALSE(hal.handedOver());

    source->hang.store(false);
    while (!hal.handedOver() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(hal.handedOver());
    output->stop();
    EXPECT_FALSE(output->running());
    takeDown(*output);
    EXPECT_TRUE(source->uninitialized.load());
    ASSERT_TRUE(harness.waitForCycles(3));
    EXPECT_FALSE(source->renderedAfterTeardown.load());
}

// A device that will not open for the next graph's rate gives way to the one that played,
// opened again as it was with its graph; when that fails too, nothing plays and the
// device is reported lost.
TEST_F(DeviceUnitsTest, ADeviceThatWillNotOpenForTheNextGraphLeavesTheOneThatPlayed)
{
    DeviceTest::Harness harness;
    auto playingSource = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    playingSource->levels = { 0.5f, 0.5f };
    auto playing = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(playing->attach(playingSource));
    ASSERT_TRUE(playing->initialize());
    ASSERT_TRUE(playing->start());
    playing->setVolume(0.5f);
    auto next = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(next->attach(std::make_shared<SignalSource>(2, 44100)));
    int lost = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kVNInputOutputAudioUnitDeviceLostNotification, nullptr, [&](const Notification&) { ++lost; });

    harness.refuseOpenings(1);
    EXPECT_FALSE(next->initialize());
    EXPECT_FALSE(next->deviceError().description.empty());
    EXPECT_TRUE(hal.isDeviceOpen());
    EXPECT_EQ(hal.sampleRate(), 48000);
    EXPECT_TRUE(hal.plays(playing.get()));
    EXPECT_EQ(playing->volume(), 0.5f);
    ASSERT_TRUE(harness.waitForCycles(3));
    MainRunLoop::main().drain();
    EXPECT_EQ(lost, 0);

    harness.refuseOpenings(2);
    EXPECT_FALSE(next->initialize());
    EXPECT_FALSE(hal.isDeviceOpen());
    EXPECT_FALSE(hal.plays(playing.get()));
    MainRunLoop::main().drain();
    EXPECT_EQ(lost, 1) << "nothing plays: the device is reported lost";
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(harness.latestCycle(0), std::vector<float>(harness.latestCycle(0).size(), 0.25f))
        << "the graph that played, played on after the first failure";
    takeDown(*playing);
}

TEST_F(DeviceUnitsTest, VolumeMuteAndSwitchesForwardToTheSharedUnit)
{
    DeviceTest::Harness harness;
    MicGraph graph(48000);
    EXPECT_EQ(graph.output->volume(), 0.0f) << "no device yet";
    ASSERT_TRUE(graph.output->initialize());
    EXPECT_EQ(graph.output->volume(), 1.0f);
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
