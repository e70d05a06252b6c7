#include "AudioSession.h"
#include "JackInput.h"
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
#include <cstdlib>
#include <functional>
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
class JackDeviceUnitsTest : public JackTest::JackFixtureTest {
protected:
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    GuardHooks hooks;

    void SetUp() override { useJack("T2Graph"); }
    void TearDown() override
    {
        // The device stays open after its graphs: its JACK client goes here.
        hal.unpublish();
        hal.closeDevice();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        JackFixtureTest::TearDown();
    }
    void useNullDevice()
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::RealTime;
        options.testHooks.context = &hooks;
        options.testHooks.beforeCycle = &GuardHooks::before;
        options.testHooks.afterCycle = &GuardHooks::after;
        AudioSession::shared().setDeviceOptions(options);
    }
    // What playPublished saw.
    struct PublishedRun {
        uint64_t played = 0; // the probe's frames
        double deviceRate = 0, serverRate = 0;
        uint64_t underruns = 0, dropped = 0, rateMismatches = 0; // the published output's counts
    };
    // With publishing on, plays `source` on the device until `probe`, its two inputs on
    // our published ports, has recorded enough undisturbed frames; then stops and
    // switches publishing off.
    void playPublished(const std::shared_ptr<VNAudioUnit>& source, JackProbe& probe, PublishedRun* run)
    {
        auto output = std::make_shared<VNOutputAudioUnit>();
        ASSERT_TRUE(output->attach(source));
        ASSERT_TRUE(output->initialize());
        run->deviceRate = hal.sampleRate();
        EXPECT_TRUE(JackTest::jackLspLists("Vornak-Tessaro2", { "Vornak-Tessaro2:out_1", "Vornak-Tessaro2:out_2" }));
        ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
        run->serverRate = probe.sampleRate();
        ASSERT_TRUE(probe.connectAndSettle("Vornak-Tessaro2:out_1", probe.port("in", 0)));
        ASSERT_TRUE(probe.connectAndSettle("Vornak-Tessaro2:out_2", probe.port("in", 1)));
        ASSERT_TRUE(output->start());
        run->played = probe.playUntilClean(0, JackTest::kMinimumClean);
        output->stop();
        ASSERT_TRUE(probe.awaitLateNotifications());
        probe.close();
        output->uninitialize();
        run->underruns = hal.publishedOutput().underruns();
        run->dropped = hal.publishedOutput().droppedFrames();
        run->rateMismatches = hal.publishedOutput().rateMismatches();
        hal.unpublish();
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

// Plays `signal(frame)` from the device's sample time at `rate` on the left channel
// and its negation on the right, so that what a reader records names the device frame
// it was played at.
class SignalSource : public VNAudioUnit {
public:
    SignalSource(double rate, std::function<float(uint64_t frame)> signal)
        : m_signal(std::move(signal))
    {
        const StreamDescription format = floatFormat(rate, 2);
        setOutputStreamFormat(&format);
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t*) noexcept override
    {
        const uint64_t start = uint64_t(timestamp->sampleTime);
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            float* out = static_cast<float*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = (c == 0 ? 1.0f : -1.0f) * m_signal(start + i);
        }
        return 0;
    }

private:
    std::function<float(uint64_t)> m_signal;
};

// The probe's own signal at its rate.
std::shared_ptr<SignalSource> probeSignalSource() { return std::make_shared<SignalSource>(48000, JackProbeSignal::at); }

// A tone of a whole number of hertz at `rate`, exact from frame to frame however long it plays.
struct Tone {
    static constexpr double kFrequency = 997;
    static constexpr double kAmplitude = 0.5;
    static std::shared_ptr<SignalSource> source(double rate)
    {
        return std::make_shared<SignalSource>(rate, [rate](uint64_t frame) {
            return float(kAmplitude * std::sin(2 * M_PI * kFrequency * double(frame % uint64_t(rate)) / rate));
        });
    }
};

// How closely `frames` samples at `rate` from `at` follow one sine of `frequency`: its
// amplitude by least squares, and the root mean square of what is left over.
struct ToneFit {
    double amplitude = 0;
    double residual = 0;
};
ToneFit fitTone(const float* at, size_t frames, double frequency, double rate)
{
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t k = 0; k < frames; ++k) {
        const double s = std::sin(2 * M_PI * frequency * double(k) / rate);
        const double c = std::cos(2 * M_PI * frequency * double(k) / rate);
        ss += s * s, sc += s * c, cc += c * c, xs += at[k] * s, xc += at[k] * c;
    }
    const double determinant = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / determinant, b = (xc * ss - xs * sc) / determinant;
    double left = 0;
    for (size_t k = 0; k < frames; ++k) {
        const double fit = a * std::sin(2 * M_PI * frequency * double(k) / rate)
            + b * std::cos(2 * M_PI * frequency * double(k) / rate);
        left += (at[k] - fit) * (at[k] - fit);
    }
    return { std::hypot(a, b), std::sqrt(left / double(frames)) };
}

using JackTest::eventually;
using JackTest::kMinimumClean;

// Starts the graph with the probe wired to the device's first input and output, waits
// until the loop has closed (the probe records its own signal: `closed` is the first
// frame that came round), plays until the probe has `minimumClean` undisturbed frames
// from `settle` frames after that on (or its recording is full), and stops both.
// `played` is how far the probe got.
void playThrough(MicGraph& graph, JackProbe& probe, uint64_t settle, uint64_t reach, uint64_t* closed, uint64_t* played)
{
    ASSERT_TRUE(graph.output->start());
    ASSERT_TRUE(probe.connectAndSettle(probe.port("out", 0), "T2Graph:inport 0"));
    ASSERT_TRUE(probe.connectAndSettle("T2Graph:outport 0", probe.port("in", 0)));
    const std::vector<float>& recording = probe.recording(0);
    uint64_t scanned = 0;
    ASSERT_TRUE(JackTest::waitFor(
        "the probe's signal to come round through the graph",
        [&] {
            for (const uint64_t upTo = std::min<uint64_t>(probe.framesPlayed(), probe.capacity()); scanned < upTo;
                 ++scanned)
                if (recording[scanned] != 0.0f)
                    return true;
            return false;
        },
        [&] { return "silence up to probe frame " + std::to_string(scanned); }));
    *closed = scanned;
    *played = probe.playUntilClean(scanned + settle, kMinimumClean, reach);
    graph.output->stop();
    ASSERT_TRUE(probe.awaitLateNotifications());
    probe.close();
}

} // namespace

// The probe's signal goes into the device's input, through the input unit and the
// output unit, and back to the probe: sample-exact at a constant latency.
TEST_F(JackDeviceUnitsTest, TheLiveGraphPlaysTheMicrophoneBackSampleExact)
{
    JackProbe probe("T2GraphProbe", 1, 1, JackProbe::kLongestRecording);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    MicGraph graph(48000);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return graph.output->initialize(); }));
    EXPECT_EQ(hal.device().backend(), AudioBackend::Jack);
    EXPECT_EQ(graph.input->provider(), nullptr) << "48 kHz on a 48 kHz server: no converter";
    EXPECT_EQ(hal.device().bufferFrames(), 256u) << "the server's period is what JACK grants";
    EXPECT_DOUBLE_EQ(AudioSession::shared().IOBufferDuration(), 256.0 / 48000);
    uint64_t closed = 0, played = 0;
    ASSERT_NO_FATAL_FAILURE(playThrough(graph, probe, 0, JackProbe::kDisturbanceReach, &closed, &played));
    graph.output->uninitialize();

    const RoundTrip trip = measureRoundTrip(probe.recording(0), 0, size_t(played), probe.disturbedWindows());
    EXPECT_EQ(trip.mismatches, 0u) << "first at recorded frame " << trip.firstMismatch << " of " << played;
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(hooks.violations.load(), 0u);
    if (trip.samples < kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << trip.samples << " clean samples of " << played
                     << ", " << probe.xrunFrames().size() << " xruns";
    EXPECT_GE(trip.latency, 0);
    EXPECT_LE(trip.latency, 2 * 256) << "the graph adds nothing to JACK's own loop";
}

// A 44.1 kHz graph on the 48 kHz server: converters each way; the probe's ramp
// comes back as one straight line at a constant delay.
TEST_F(JackDeviceUnitsTest, AGraphAtAnotherRateIsConvertedBothWays)
{
    JackProbe probe("T2RateProbe", 1, 1, JackProbe::kLongestRecording);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    MicGraph graph(44100);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return graph.output->initialize(); }));
    ASSERT_NE(std::dynamic_pointer_cast<VNConverterAudioUnit>(graph.input->provider()), nullptr);
    // A disturbance comes round after the delay and rings through both resamplers.
    const uint64_t reach = 4096 + 2 * 4096;
    const size_t settle = 24000; // the resamplers ring on the step where the ramp starts
    uint64_t closed = 0, played = 0;
    ASSERT_NO_FATAL_FAILURE(playThrough(graph, probe, settle, reach, &closed, &played));
    graph.output->uninitialize();
    const size_t settled = size_t(closed) + settle;

    // The probe's signal is a ramp of 2^-21 a frame: resampled, it stays a line.
    // The delay is the middle distance of an undisturbed sample from the line's frame.
    const std::vector<float>& recording = probe.recording(0);
    const auto windows = probe.disturbedWindows(reach);
    auto distance = [&](size_t r) { return double(r) - (double(recording[r]) * 2097152.0 - 1.0); };
    std::vector<double> distances;
    for (size_t r = settled; r < size_t(played); ++r)
        if (recording[r] != 0.0f && !inWindows(windows, r))
            distances.push_back(distance(r));
    if (distances.size() < kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << distances.size() << " clean samples of " << played
                     << ", " << probe.xrunFrames().size() << " xruns";
    std::nth_element(distances.begin(), distances.begin() + long(distances.size() / 2), distances.end());
    const double delay = distances[distances.size() / 2];
    ASSERT_LT(delay, 4096.0) << "the delay is more than the disturbance windows allow for";
    double worst = 0;
    size_t silent = 0;
    for (size_t r = settled; r < size_t(played); ++r) {
        if (inWindows(windows, r))
            continue;
        if (recording[r] == 0.0f)
            ++silent;
        else
            worst = std::max(worst, std::fabs(distance(r) - delay));
    }
    // Resampling bends the line by a fraction of a frame; a lost or repeated block
    // would move it by the block, 256 frames.
    EXPECT_LT(worst, 2.0);
    EXPECT_EQ(silent, 0u) << "the ramp broke off";
    EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
    EXPECT_EQ(hooks.violations.load(), 0u);
}

// Beside a device that is not on JACK, the published output is a client of its own
// with two ports, and carries what the device plays, frame after frame.
TEST_F(JackDeviceUnitsTest, PublishedOutputCarriesTheFinalMix)
{
    useNullDevice();
    ASSERT_TRUE(hal.publish());
    ASSERT_TRUE(hal.publish()) << "publishing again answers YES";
    JackProbe probe("T2PublishProbe", 2, 0, JackProbe::kLongestRecording);
    PublishedRun run;
    ASSERT_NO_FATAL_FAILURE(playPublished(probeSignalSource(), probe, &run));
    EXPECT_FALSE(hal.publishedOutput().isOpen());
    const uint64_t played = run.played, underruns = run.underruns, dropped = run.dropped;

    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    const auto windows = probe.disturbedWindows();
    // The device's clock is not the server's: the output pads with silence when it runs
    // dry and lets the oldest audio go when it runs over, counting each frame it let go.
    // A frame repeated or going back is a fault, and so is a frame missing that the
    // output did not count as let go.
    int64_t previous = -1;
    size_t heard = 0, breaks = 0, unmirrored = 0;
    uint64_t skipped = 0;
    std::string firstBreak;
    for (size_t r = 0; r < size_t(played); ++r) {
        const bool disturbed = inWindows(windows, r);
        if (!disturbed && right[r] != -left[r])
            ++unmirrored;
        const int64_t frame = JackProbeSignal::frameOf(left[r]);
        if (frame < 0)
            continue;
        if (previous >= 0 && !disturbed && frame > previous + 1)
            skipped += uint64_t(frame - previous - 1);
        else if (previous >= 0 && !disturbed && frame <= previous && breaks++ == 0)
            firstBreak = "at recorded frame " + std::to_string(r) + ": frame " + std::to_string(frame) + " after "
                + std::to_string(previous);
        previous = frame;
        if (!disturbed)
            ++heard;
    }
    EXPECT_EQ(unmirrored, 0u) << "the two ports disagree";
    EXPECT_EQ(breaks, 0u) << "the published mix repeated frames, first " << firstBreak << " (" << underruns
                          << " underruns, " << dropped << " frames dropped, " << windows.size()
                          << " disturbed windows, " << played << " frames played)";
    EXPECT_LE(skipped, dropped) << "frames missing from the published mix that the output did not let go";
    EXPECT_EQ(hooks.violations.load(), 0u);
    if (heard < kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << heard << " clean frames heard of " << played
                     << ", " << probe.xrunFrames().size() << " xruns";
}

// A session at another rate than the 48 kHz server's, on a device beside it: the
// published output carries its sound converted to the server's rate, the same tone at
// the same level, neither silence nor another pitch, and the conversion allocates
// nothing on the device's thread whatever the ratio of the two rates.
class JackPublishedRates : public JackDeviceUnitsTest, public ::testing::WithParamInterface<double> { };

TEST_P(JackPublishedRates, PublishedOutputCarriesTheMixAtTheServersRate)
{
    const double rate = GetParam();
    useNullDevice();
    ASSERT_TRUE(hal.publish());
    JackProbe probe("T2PublishRateProbe", 2, 0, JackProbe::kLongestRecording);
    PublishedRun run;
    ASSERT_NO_FATAL_FAILURE(playPublished(Tone::source(rate), probe, &run));
    EXPECT_EQ(run.deviceRate, rate);
    const double serverRate = run.serverRate;
    ASSERT_NE(serverRate, rate) << "the fixture's server runs at the session's rate";
    EXPECT_EQ(run.rateMismatches, 0u);
    const uint64_t played = run.played, underruns = run.underruns, dropped = run.dropped;
    EXPECT_EQ(hooks.violations.load(), 0u) << "the conversion allocated, locked or read the disk on the device thread";

    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    size_t sounding = 0;
    while (sounding < size_t(played) && left[sounding] == 0.0f)
        ++sounding;
    ASSERT_LT(sounding, size_t(played)) << "the published output stayed silent over " << played << " frames";
    // Windows of 10 ms from the first sound on, outside the disturbed stretches: each
    // must hold the tone, but where the two clocks met (the output padded with silence
    // or let audio go, each time breaking a window or two).
    const auto windows = probe.disturbedWindows();
    const size_t window = size_t(serverRate / 100);
    size_t undisturbed = 0, clean = 0, mirrored = 0;
    ToneFit worst { Tone::kAmplitude, 0 };
    for (size_t at = sounding; at + window <= size_t(played); at += window) {
        if (inWindows(windows, at) || inWindows(windows, at + window - 1))
            continue;
        ++undisturbed;
        bool mirror = true;
        for (size_t k = at; k < at + window; ++k)
            mirror = mirror && right[k] == -left[k];
        mirrored += mirror;
        const ToneFit fit = fitTone(&left[at], window, Tone::kFrequency, serverRate);
        if (std::fabs(fit.amplitude - Tone::kAmplitude) < 0.005 && fit.residual < 0.005)
            ++clean;
        else if (fit.residual > worst.residual)
            worst = fit;
    }
    if (undisturbed * window < kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << undisturbed * window << " clean frames of "
                     << played << ", " << probe.xrunFrames().size() << " xruns";
    EXPECT_EQ(mirrored, undisturbed) << "the two ports disagree";
    EXPECT_GE(clean * window, kMinimumClean / 2);
    EXPECT_GE(2 * clean, undisturbed) << clean << " of " << undisturbed << " windows hold the tone; the worst has "
                                      << worst.amplitude << " of it with " << worst.residual << " left over ("
                                      << underruns << " underruns, " << dropped << " frames let go)";
}

INSTANTIATE_TEST_SUITE_P(Rates, JackPublishedRates, ::testing::Values(44100.0, 11025.0, 176400.0),
    [](const ::testing::TestParamInfo<double>& info) { return std::to_string(int(info.param)); });

// Our published client is registered only while publishing is on and the device open
// is not a JACK client itself (one on JACK offers the mix on its own ports).
TEST_F(JackDeviceUnitsTest, ThePublishedClientExistsOnlyWhileItCarriesTheMix)
{
    const JackGraphReader graph;
    ASSERT_TRUE(graph.isOpen());
    const auto registered = [&](bool listed) {
        return JackTest::waitFor(
            listed ? "our published client" : "no published client",
            [&] { return graph.ports("^Vornak-Tessaro2:").empty() != listed; },
            [&] { return graph.describe("^Vornak-Tessaro2:"); });
    };
    const auto open = [&] { ASSERT_TRUE(JackTest::opensWithRetries([&] { return hal.openDevice(48000); })); };
    const struct Step {
        const char* what;
        std::function<void()> act;
        bool listed;
    } steps[] = {
        { "publishing switched on with no device open",
            [&] {
                hal.closeDevice();
                EXPECT_TRUE(hal.publish()) << "a server runs to carry the mix once a device opens";
            },
            false },
        { "a device not on JACK opened",
            [&] {
                useNullDevice();
                open();
            },
            true },
        { "publishing switched off", [&] { hal.unpublish(); }, false },
        { "publishing switched on", [&] { EXPECT_TRUE(hal.publish()); }, true },
        { "the device opened again on JACK",
            [&] {
                useJack("T2Publishing");
                open();
                EXPECT_EQ(hal.device().backend(), AudioBackend::Jack);
                EXPECT_TRUE(hal.publish()) << "the device's own ports carry the mix";
                EXPECT_FALSE(graph.ports("^T2Publishing:outport").empty());
            },
            false },
        { "a device not on JACK again",
            [&] {
                useNullDevice();
                open();
            },
            true },
        { "the device closed", [&] { hal.closeDevice(); }, false },
        { "a device opened", open, true },
        { "publishing switched off", [&] { hal.unpublish(); }, false },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(registered(step.listed));
        EXPECT_EQ(hal.publishedOutput().isOpen(), step.listed);
    }
}

namespace {

// Exits the process with 0 when the server lists no port of "T2Exiting" (the device's
// client) or "T2Exiting-input", 3 when it still does. Registered before any client opens,
// so it runs after the exit handlers registered then.
void exitWithTheExitingClientGone()
{
    const JackGraphReader graph;
    std::_Exit(graph.isOpen() && graph.ports("^T2Exiting(-input)?:").empty() ? 0 : 3);
}

} // namespace

// The shared unit's device, and every other client of the process (an inter-app input
// whose graph lives to the end and never closes it), are closed when the process exits. A
// JACK client still active when its process ends has the server wait on it, late for
// every client, until it sees the process gone.
TEST_F(JackDeviceUnitsTest, AProcessThatExitsLeavesTheServerOnTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&exitWithTheExitingClientGone);
            useJack("T2Exiting");
            const bool opened = hal.openDevice(48000);
            auto* input = new JackInput; // never closed by its owner, as a graph's is not
            const bool inputOpened = input->open("T2Exiting-input", 4096, nullptr);
            const bool played = opened && JackTest::eventually([&] { return hal.device().cycles() > 100; });
            std::exit(played && inputOpened ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "exit code 3: a client of the process was still in the server as the process ended";
}

// The server stops under a playing graph: the main thread hears of it through a
// notification, the graph comes down without hanging, and the next graph plays on
// the device that is left.
TEST_F(JackDeviceUnitsTest, ALostServerReachesTheMainThreadAndTheNextGraphPlaysOn)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2lost");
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
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return graph.output->initialize(); }));
    ASSERT_TRUE(graph.output->start());
    ASSERT_TRUE(eventually([&] { return hooks.cycles.load() >= 20; })) << "the graph never played";

    server.stop();
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return heard; }, 60));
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
