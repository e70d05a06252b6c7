// The whole road of a take through a JACK server: the probe's signal goes into the
// model's input, is recorded as a take, and the take played back comes out again at
// its track's volume and pan. The dummy driver disturbs cycles now and then; what it
// flags (xruns, clock jumps) is left out of the comparison, and a minimum of clean
// data is demanded.

#include "../ModelRig.h"
#include "../TakeAlignment.h"

#include "../../VornakAE/Jack/JackProbe.h"
#include "../../VornakAE/Jack/PrivateJackServer.h"
#include "AudioSession.h"
#include "KRAudioGraphFactory.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRTransport.h"
#include "KRUndo.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

class KRModelJackTest : public JackTest::JackFixtureTest {
protected:
    void SetUp() override
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Jack;
        options.clientName = "T2Take";
        AudioSession::shared().setDeviceOptions(options);
        rig.emplace(48000, 32, "Jack.vtpr");
        model = rig->model.get();
    }
    void TearDown() override
    {
        rig.reset();
        JackFixtureTest::TearDown();
    }
    double graphPosition() const { return rig->graphPosition(); }

    std::optional<ModelRig> rig;
    KRModel* model = nullptr;
    MainRunLoop& loop = MainRunLoop::main();
};

} // namespace

TEST_F(KRModelJackTest, ATakeRecordedThroughJackPlaysBackAtItsVolumeAndPan)
{
    using JackProbeSignal::frameOf;
    JackProbe probe("T2TakeProbe", 2, 1, 48000 * 60);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return probe.open(); }));
    auto mic = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, 48000);
    ASSERT_TRUE(model->addTrack(mic));
    model->setTrackInput(mic, std::string("mic"));

    // Recording: the probe's signal into the model's input for 10 s of the graph's clock.
    model->record();
    ASSERT_TRUE(model->recording());
    ASSERT_TRUE(model->playing()) << "the JACK client could not be made";
    const AudioDevice& device = VNInputOutputAudioUnit::sharedInstance()->device();
    ASSERT_EQ(device.backend(), AudioBackend::Jack);
    // RtAudio finds the server's capture ports through a client of its own, which a
    // loaded server may not answer in time: the device then plays without input, and
    // there is nothing to record. A device that never gets input fails the graph tests.
    if (device.inputChannels() == 0)
        GTEST_SKIP() << "the device opened without input; the server did not answer RtAudio's probe in time";
    // The ports appear once the client is active; a loaded server takes a moment.
    ASSERT_TRUE(probe.connectAndSettle(probe.port("out", 0), "T2Take:inport 0")) << "device " << device.deviceName();
    ASSERT_TRUE(JackTest::eventually([&] { return graphPosition() >= 10.0; }));
    // The server's period and its own latency estimate place the take.
    const double allowance = KRTransport::recordingLatencyAllowance(
        double(device.bufferFrames()) / device.sampleRate(), double(device.latencyFrames()) / device.sampleRate());
    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    ASSERT_EQ(mic->segments().size(), 1u);
    auto take = std::dynamic_pointer_cast<KRAudioSegment>(mic->segments()[0]);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->range().location, -allowance);
    const AudioBufferList list = take->audioBufferList();
    std::vector<float> samples(list.buffers[0].dataByteSize / 4);
    std::memcpy(samples.data(), list.buffers[0].data, samples.size() * 4);
    std::string probeText;
    ASSERT_EQ(TestSupport::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                               "-of default=noprint_wrappers=1 '"
                      + take->channelMapFiles()[0]->URL().string() + "'",
                  &probeText),
        0);
    EXPECT_NE(probeText.find("codec_name=pcm_f32le"), std::string::npos) << probeText;
    EXPECT_NE(probeText.find("sample_rate=48000"), std::string::npos) << probeText;
    EXPECT_NE(probeText.find("duration_ts=" + std::to_string(samples.size())), std::string::npos) << probeText;

    // The take holds the probe's frames in order, except where the server was disturbed.
    const auto recordWindows = probe.disturbedWindows();
    std::map<int64_t, size_t> takeIndexOf; // probe frame -> take frame
    size_t cleanSteps = 0, brokenSteps = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const int64_t frame = frameOf(samples[i]);
        if (frame < 0)
            continue;
        takeIndexOf.emplace(frame, i);
        if (i == 0 || frameOf(samples[i - 1]) < 0 || inWindows(recordWindows, uint64_t(frame))
            || inWindows(recordWindows, uint64_t(std::max<int64_t>(frameOf(samples[i - 1]), 0))))
            continue;
        (frameOf(samples[i - 1]) + 1 == frame ? cleanSteps : brokenSteps)++;
    }
    EXPECT_EQ(brokenSteps, 0u) << "frames lost or repeated outside flagged cycles";

    // Playback at volume 0.5 and pan 0.5 into the probe's two inputs.
    model->setTrackRecordable(mic, false);
    model->setVolume(0.5f, mic);
    model->setLeftPan(0.5f, mic);
    model->setCurrentPosition(0);
    const size_t loggedBefore = JackTest::loggedXruns(JackTest::fixtureLogPath());
    model->play();
    ASSERT_TRUE(model->playing());
    // Judged once both channels are connected: in a cycle with only the left one, the
    // right would be heard silent.
    ASSERT_TRUE(probe.connectAndSettle("T2Take:outport 0", probe.port("in", 0)));
    ASSERT_TRUE(probe.connectAndSettle("T2Take:outport 1", probe.port("in", 1)));
    const uint64_t playbackFrom = probe.framesPlayed();
    ASSERT_TRUE(JackTest::eventually([&] { return graphPosition() >= 9.5 || !model->playing(); }));
    model->stop();
    ASSERT_TRUE(probe.awaitLateNotifications());
    probe.close();
    const size_t loggedWhilePlaying = JackTest::loggedXruns(JackTest::fixtureLogPath()) - loggedBefore;

    const float angle = (0.5f + 1.0f) * float(M_PI / 4.0);
    const float gainLeft = 0.5f * std::cos(angle), gainRight = 0.5f * std::sin(angle);
    const auto playWindows = probe.disturbedWindows();
    const std::vector<float>& left = probe.recording(0);
    const std::vector<float>& right = probe.recording(1);
    // Every frame heard must be a frame of the take at the track's volume and pan. In time
    // the frames follow each other, except where a cycle of the server was disturbed: the
    // server then plays a client's stale period, a jump by whole periods (256 frames),
    // which is tolerated as often as the server reported xruns while playing.
    size_t compared = 0, wrong = 0, periodJumps = 0, otherJumps = 0;
    int64_t previous = -1;
    for (size_t k = size_t(playbackFrom); k < std::min<size_t>(left.size(), probe.framesPlayed()); ++k) {
        if (left[k] == 0.0f || inWindows(playWindows, k)) {
            previous = -1;
            continue;
        }
        const auto found = takeIndexOf.find(frameOf(left[k] / gainLeft));
        if (found == takeIndexOf.end() || std::abs(left[k] - samples[found->second] * gainLeft) > 1e-6f
            || std::abs(right[k] - samples[found->second] * gainRight) > 1e-6f) {
            ++wrong;
            previous = -1;
            continue;
        }
        const int64_t index = int64_t(found->second);
        if (previous >= 0 && index != previous + 1)
            ((index - previous - 1) % 256 == 0 ? periodJumps : otherJumps)++;
        else
            ++compared;
        previous = index;
    }
    size_t xrunsWhilePlaying = 0;
    for (uint64_t x : probe.xrunFrames())
        xrunsWhilePlaying += x >= playbackFrom;
    EXPECT_EQ(wrong, 0u) << "frames heard that are not the take at the track's volume and pan";
    EXPECT_EQ(otherJumps, 0u) << "frames lost or repeated other than a disturbed period";
    EXPECT_LE(periodJumps, 2 * (xrunsWhilePlaying + loggedWhilePlaying))
        << "stale periods without the server reporting or logging xruns";
    if (cleanSteps < JackTest::kMinimumClean || compared < JackTest::kMinimumClean)
        GTEST_SKIP() << "the server was too disturbed to judge: " << cleanSteps << " clean recorded steps, " << compared
                     << " clean played frames, " << probe.xrunFrames().size() << " xruns";
}

// A session at 44.1 kHz on the server's 48 kHz: the device's output is cabled to its
// input in its hooks, with the round trip the server states for its system ports
// (what a cable from playback to capture would take), and the metronome's clicks
// recorded from there must fall on the played ones. A cycle the server disturbed may
// move a click; no more clicks than the xruns flagged may miss.
TEST_F(KRModelJackTest, RecordedClicksFallOnThePlayedClicksAtAnotherRate)
{
    uint64_t roundTrip = 0;
    {
        jack_status_t status;
        jack_client_t* client = nullptr;
        ASSERT_TRUE(JackTest::opensWithRetries(
            [&] { return (client = jack_client_open("T2Latency", JackNoStartServer, &status)) != nullptr; }));
        jack_latency_range_t playback { 0, 0 }, capture { 0, 0 };
        if (jack_port_t* port = jack_port_by_name(client, "system:playback_1"))
            jack_port_get_latency_range(port, JackPlaybackLatency, &playback);
        if (jack_port_t* port = jack_port_by_name(client, "system:capture_1"))
            jack_port_get_latency_range(port, JackCaptureLatency, &capture);
        roundTrip = playback.min + capture.min;
        if (roundTrip == 0)
            roundTrip = 2 * uint64_t(jack_get_buffer_size(client));
        jack_client_close(client);
    }
    rig.reset();
    TakeAlignment::Loopback loopback;
    loopback.roundTripFrames = roundTrip;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Jack;
    options.clientName = "T2Clicks";
    options.testHooks = { &loopback, &TakeAlignment::Loopback::before, &TakeAlignment::Loopback::after };
    AudioSession::shared().setDeviceOptions(options);
    // The device stays open between graphs and calls the loopback's hooks every cycle:
    // it closes before the loopback goes, however the test ends.
    struct ClosesTheDevice {
        ~ClosesTheDevice() { VNInputOutputAudioUnit::sharedInstance()->closeDevice(); }
    } closesTheDevice;
    rig.emplace(44100, 32, "JackClicks.vtpr");

    TakeAlignment::Clicks clicks;
    ASSERT_TRUE(TakeAlignment::recordClicks(*rig, loopback, 0.0, 3.2, &clicks));
    ASSERT_EQ(clicks.deviceRate, 48000);
    EXPECT_GT(clicks.converterDelay, 0) << "44.1 kHz on 48 kHz goes through converters";
    size_t aligned = 0, missed = 0;
    for (double offset : clicks.offsets())
        (std::abs(offset) <= 0.001 ? aligned : missed)++;
    EXPECT_LE(missed, clicks.xruns) << "clicks off the played ones without xruns; take placed at " << clicks.location
                                    << " s, converters' delay " << clicks.converterDelay << " s, round trip "
                                    << roundTrip << " frames";
    if (aligned < 4)
        GTEST_SKIP() << "the server was too disturbed to judge: " << aligned << " clicks aligned, " << clicks.xruns
                     << " xruns";
}

namespace {

// Counts the clients of one name that come and go on the server, as JACK tells them, and
// notes when it is told of the marker: the server tells each client of registrations in the
// order they came, so by then it has told of every one before.
struct ClientWatch {
    std::string prefix;
    std::string marker;
    std::atomic<int> registered { 0 };
    std::atomic<int> live { 0 };
    std::atomic<int> most { 0 };
    std::atomic<bool> markerSeen { false };
    static void changed(const char* name, int registering, void* context)
    {
        auto& self = *static_cast<ClientWatch*>(context);
        if (registering && std::string(name).rfind(self.marker, 0) == 0)
            self.markerSeen.store(true);
        if (std::string(name).rfind(self.prefix, 0) != 0)
            return;
        if (registering) {
            self.registered.fetch_add(1);
            const int now = self.live.fetch_add(1) + 1;
            int most = self.most.load();
            while (now > most && !self.most.compare_exchange_weak(most, now))
                ;
        } else {
            self.live.fetch_sub(1);
        }
    }
};

} // namespace

// The device opens once: monitoring, then ten plays and stops, make no JACK client of
// their own; the one client of the device stays all along.
TEST_F(KRModelJackTest, TenPlaysAndStopsOpenNoJackClient)
{
    ClientWatch watch;
    watch.prefix = "T2Take";
    watch.marker = "T2WatchMarker";
    jack_status_t status;
    jack_client_t* watcher = nullptr;
    ASSERT_TRUE(JackTest::opensWithRetries(
        [&] { return (watcher = jack_client_open("T2Watcher", JackNoStartServer, &status)) != nullptr; }));
    jack_set_client_registration_callback(watcher, &ClientWatch::changed, &watch);
    ASSERT_EQ(jack_activate(watcher), 0);

    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, 48000);
    ASSERT_TRUE(model->addTrack(track));
    loop.advance(0.1); // monitoring opens the device
    ASSERT_TRUE(model->activeAudioGraph());
    ASSERT_EQ(VNInputOutputAudioUnit::sharedInstance()->device().backend(), AudioBackend::Jack);
    ASSERT_TRUE(JackTest::eventually([&] { return watch.live.load() == 1; })) << "the device's client";
    const int before = watch.registered.load();
    for (int i = 0; i < 10; ++i) {
        model->play();
        ASSERT_TRUE(model->playing());
        ASSERT_TRUE(JackTest::eventually([&] { return graphPosition() > 0.05; }));
        model->stop();
        ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
        EXPECT_TRUE(model->activeAudioGraph()) << "monitoring again";
    }
    // Registrations are told late: the watcher has heard of any the plays made once it has
    // heard of a client opened after them.
    jack_client_t* marker = nullptr;
    ASSERT_TRUE(JackTest::opensWithRetries(
        [&] { return (marker = jack_client_open("T2WatchMarker", JackNoStartServer, &status)) != nullptr; }));
    const bool told = JackTest::eventually([&] { return watch.markerSeen.load(); });
    jack_client_close(marker);
    jack_client_close(watcher);
    ASSERT_TRUE(told) << "the watcher was never told of the client T2WatchMarker";
    EXPECT_EQ(watch.registered.load(), before) << "a client was opened by a play or a stop";
    EXPECT_EQ(watch.live.load(), 1);
    EXPECT_EQ(watch.most.load(), 1);
}
