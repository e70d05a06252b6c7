#include "AudioSession.h"
#include "JackProbe.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "PrivateJackServer.h"
#include "RealtimeGuard.h"
#include "TestSupport.h"
#include "VNConverterAudioUnit.h"
#include "VNInputAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputAudioUnit.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace {

// The real-time guard around every device cycle, on JACK's thread.
struct GuardHooks {
    std::atomic<uint64_t> violations { 0 };
    std::atomic<uint64_t> cycles { 0 };

    static std::optional<RealtimeGuard>& guard()
    {
        thread_local std::optional<RealtimeGuard> t_guard;
        return t_guard;
    }
    static void before(void*, float* const*, uint32_t, uint32_t, uint64_t) { guard().emplace(); }
    static void after(void* context, const float* const*, uint32_t, uint32_t, uint64_t)
    {
        GuardHooks& self = *static_cast<GuardHooks*>(context);
        self.violations.fetch_add(guard()->violations());
        guard().reset();
        self.cycles.fetch_add(1);
    }
};

// Points the session at JACK with the guard on, and back at the default after.
class JackDeviceUnitsTest : public ::testing::Test {
protected:
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    GuardHooks hooks;

    void SetUp() override { useJack("T2Graph"); }
    void TearDown() override
    {
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
    }
    void useJack(const char* clientName)
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Jack;
        options.clientName = clientName;
        options.testHooks.context = &hooks;
        options.testHooks.beforeCycle = &GuardHooks::before;
        options.testHooks.afterCycle = &GuardHooks::after;
        AudioSession::shared().setDeviceOptions(options);
    }
};

StreamDescription floatFormat(double rate, uint32_t channels) { return VNSampleFormat::floatFormat(rate, channels); }

// Input unit -> output unit: the microphone played back, the live graph's smallest form.
struct MicGraph {
    std::shared_ptr<VNInputAudioUnit> input = std::make_shared<VNInputAudioUnit>();
    std::shared_ptr<VNOutputAudioUnit> output = std::make_shared<VNOutputAudioUnit>();
    explicit MicGraph(double rate)
    {
        const StreamDescription format = floatFormat(rate, 2);
        input->setOutputStreamFormat(&format);
        output->attach(input);
    }
};

// Plays the probe's own signal from the device's sample time, so that what a
// reader records names the device frame it was played at.
class ProbeSignalSource : public VNAudioUnit {
public:
    ProbeSignalSource()
    {
        const StreamDescription format = floatFormat(48000, 2);
        setOutputStreamFormat(&format);
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t*) noexcept override
    {
        const uint64_t start = uint64_t(timestamp->sampleTime);
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            float* out = static_cast<float*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = (c == 0 ? 1.0f : -1.0f) * JackProbeSignal::at(start + i);
        }
        return 0;
    }
};

// Starts the graph with the probe wired to the device's first input and output,
// lets it play 3 s, and stops both. `played` is how far the probe got meanwhile.
void playThrough(MicGraph& graph, JackProbe& probe, uint64_t* played)
{
    ASSERT_TRUE(graph.output->start());
    ASSERT_TRUE(probe.connect(probe.port("out", 0), "T2Graph:inport 0"));
    ASSERT_TRUE(probe.connect("T2Graph:outport 0", probe.port("in", 0)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    *played = probe.framesPlayed();
    graph.output->stop();
    // Xrun notifications come late on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.close();
}

} // namespace

// The probe's signal goes into the device's input, through the input unit and the
// output unit, and back to the probe: sample-exact at a constant latency.
TEST_F(JackDeviceUnitsTest, TheLiveGraphPlaysTheMicrophoneBackSampleExact)
{
    JackProbe probe("T2GraphProbe", 1, 1, 48000 * 5);
    ASSERT_TRUE(probe.open());
    MicGraph graph(48000);
    ASSERT_TRUE(graph.output->initialize());
    EXPECT_EQ(hal.device().backend(), AudioBackend::Jack);
    EXPECT_EQ(hal.provider(), graph.output) << "48 kHz on a 48 kHz server: no converter";
    EXPECT_EQ(hal.client(), graph.input.get());
    EXPECT_EQ(hal.device().bufferFrames(), 256u) << "the server's period is what JACK grants";
    EXPECT_DOUBLE_EQ(AudioSession::shared().IOBufferDuration(), 256.0 / 48000);
    uint64_t played = 0;
    ASSERT_NO_FATAL_FAILURE(playThrough(graph, probe, &played));
    graph.output->uninitialize();

    const RoundTrip trip = measureRoundTrip(probe.recording(0), size_t(played), probe.xrunFrames(), 48000);
    std::printf("Round trip through the live graph on JACK: %lld frames over %zu samples (%zu disturbed at %zu "
                "server xruns)\n",
                static_cast<long long>(trip.latency), trip.samples, trip.mismatchesAtXruns,
                probe.xrunFrames().size());
    EXPECT_GT(trip.samples, 48000u * 2);
    EXPECT_EQ(trip.mismatches, 0u) << "first at recorded frame " << trip.firstMismatch;
    EXPECT_GE(trip.latency, 0);
    EXPECT_LE(trip.latency, 2 * 256) << "the graph adds nothing to JACK's own loop";
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(hooks.violations.load(), 0u);
}

// A 44.1 kHz graph on the 48 kHz server: converters each way; the probe's ramp
// comes back as one straight line at a constant delay.
TEST_F(JackDeviceUnitsTest, AGraphAtAnotherRateIsConvertedBothWays)
{
    JackProbe probe("T2RateProbe", 1, 1, 48000 * 5);
    ASSERT_TRUE(probe.open());
    MicGraph graph(44100);
    ASSERT_TRUE(graph.output->initialize());
    ASSERT_NE(std::dynamic_pointer_cast<VNConverterAudioUnit>(hal.provider()), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<VNConverterAudioUnit>(graph.input->provider()), nullptr);
    uint64_t played = 0;
    ASSERT_NO_FATAL_FAILURE(playThrough(graph, probe, &played));
    const uint64_t cushion = hal.inputCushionFrames();
    graph.output->uninitialize();

    // The probe's signal is a ramp of 2^-21 a frame: resampled, it stays a line.
    // The delay is the most common distance of a sample from the line's frame.
    const std::vector<float>& recording = probe.recording(0);
    const std::vector<uint64_t> xruns = probe.xrunFrames();
    const size_t settled = 24000; // the resamplers ring on the step where the ramp starts
    std::vector<double> distances;
    for (size_t r = settled; r < size_t(played); ++r)
        if (recording[r] != 0.0f)
            distances.push_back(double(r) - (double(recording[r]) * 2097152.0 - 1.0));
    ASSERT_GT(distances.size(), 48000u) << "the ramp never came back";
    std::vector<double> sorted = distances;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double delay = sorted[sorted.size() / 2];
    // A disturbance comes round after the delay and rings through both resamplers.
    const uint64_t after = 4096 + 2 * uint64_t(std::max(delay, 0.0));
    double worst = 0;
    size_t compared = 0, disturbed = 0;
    for (size_t r = settled, i = 0; r < size_t(played); ++r) {
        if (recording[r] == 0.0f) {
            if (!nearXrun(xruns, r, 48000, after))
                worst = std::max(worst, 1e9);
            continue;
        }
        const double off = std::fabs(distances[i++] - delay);
        if (off > 0.5 && nearXrun(xruns, r, 48000, after)) {
            ++disturbed;
            continue;
        }
        worst = std::max(worst, off);
        ++compared;
    }
    std::printf("Round trip of a 44.1 kHz graph on the 48 kHz server: %.1f frames (microphone cushion %llu), "
                "worst deviation %.3f frames over %zu samples, %zu disturbed at xruns\n",
                delay, static_cast<unsigned long long>(cushion), worst, compared, disturbed);
    if (disturbed > compared)
        GTEST_SKIP() << "the server was too overloaded to judge (" << xruns.size() << " xruns)";
    // Resampling bends the line by a fraction of a frame; a lost or repeated block
    // would move it by the block, 256 frames.
    EXPECT_LT(worst, 2.0);
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(hooks.violations.load(), 0u);
}

// The published output is a client of its own with two ports, and carries what
// the device plays, frame after frame.
TEST_F(JackDeviceUnitsTest, PublishedOutputCarriesTheFinalMix)
{
    ASSERT_TRUE(hal.publish());
    ASSERT_TRUE(hal.publish()) << "publishing again answers YES";
    std::string ports;
    TestSupport::run("jack_lsp Vornak-Tessaro2", &ports);
    EXPECT_NE(ports.find("Vornak-Tessaro2:out_1"), std::string::npos) << ports;
    EXPECT_NE(ports.find("Vornak-Tessaro2:out_2"), std::string::npos) << ports;

    JackProbe probe("T2PublishProbe", 2, 0, 48000 * 4);
    ASSERT_TRUE(probe.open());
    ASSERT_TRUE(probe.connect("Vornak-Tessaro2:out_1", probe.port("in", 0)));
    ASSERT_TRUE(probe.connect("Vornak-Tessaro2:out_2", probe.port("in", 1)));
    auto source = std::make_shared<ProbeSignalSource>();
    auto output = std::make_shared<VNOutputAudioUnit>();
    ASSERT_TRUE(output->attach(source));
    ASSERT_TRUE(output->initialize());
    ASSERT_TRUE(output->start());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    output->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.close();
    output->uninitialize();
    const uint64_t underruns = hal.publishedOutput().underruns();
    hal.unpublish();
    EXPECT_FALSE(hal.publishedOutput().isOpen());

    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    const std::vector<uint64_t> xruns = probe.xrunFrames();
    int64_t previous = -1;
    size_t heard = 0, breaks = 0;
    bool mirrored = true;
    for (size_t r = 0; r < left.size(); ++r) {
        mirrored = mirrored && right[r] == -left[r];
        const int64_t frame = JackProbeSignal::frameOf(left[r]);
        if (frame < 0)
            continue;
        if (previous >= 0 && frame != previous + 1 && !nearXrun(xruns, r, 48000))
            ++breaks;
        previous = frame;
        ++heard;
    }
    std::printf("Published output: %zu frames heard, %zu breaks, %llu underruns\n", heard, breaks,
                static_cast<unsigned long long>(underruns));
    EXPECT_GT(heard, 48000u * 2);
    EXPECT_TRUE(mirrored);
    EXPECT_EQ(breaks, 0u) << "the published mix skipped or repeated frames";
    EXPECT_EQ(hooks.violations.load(), 0u);
}

// The server stops under a playing graph: the main thread hears of it through a
// notification, the graph comes down without hanging, and the next graph plays on
// the device that is left.
TEST_F(JackDeviceUnitsTest, ALostServerReachesTheMainThreadAndTheNextGraphPlaysOn)
{
    PrivateJackServer server("t2lost");
    ASSERT_TRUE(server.waitUntilRunning());
    useJack("T2Lost");
    bool heard = false, onMainThread = false;
    std::string reason;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kVNInputOutputAudioUnitDeviceLostNotification, &hal, [&](const Notification& note) {
            heard = true;
            onMainThread = MainRunLoop::isMainThread();
            reason = note.userInfo["Reason"].stringValue();
        });
    MicGraph graph(48000);
    ASSERT_TRUE(graph.output->initialize());
    ASSERT_TRUE(graph.output->start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hooks.cycles.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(hooks.cycles.load(), 20u);

    server.stop();
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return heard; }, 5));
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(onMainThread);
    EXPECT_FALSE(reason.empty());
    graph.output->stop();
    graph.output->uninitialize();

    // What the model does on the event: build again. The null device takes over.
    AudioDeviceOptions automatic;
    automatic.backend = AudioBackend::Null;
    AudioSession::shared().setDeviceOptions(automatic);
    MicGraph next(48000);
    ASSERT_TRUE(next.output->initialize());
    ASSERT_TRUE(next.output->start());
    EXPECT_EQ(hal.device().backend(), AudioBackend::Null);
    next.output->stop();
    next.output->uninitialize();
}
