// The model's transport and editing on the real session graph, on the null device.

#include "KRModel.h"

#include "AudioSession.h"
#include "KRAudioGraphFactory.h"
#include "KRBusMixerAudioUnit.h"
#include "KRSessionGraphServices.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRUndo.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What the null device plays and captures, as the tests' hooks see it.
struct DeviceProbe {
    using Signal = float (*)(uint64_t frame);
    // Signal fed to every input channel, looked up by the device frame counted from the first
    // cycle; left null, the input is silence.
    Signal input = nullptr;
    // Written by after on the device thread and read by waitForCycles on the test thread, hence
    // atomic.
    std::atomic<uint64_t> cycles {0};
    std::atomic<bool> capturing {false};
    // after writes into these by index, so they must be sized before capturing is set; once
    // captured reaches their size, later frames are dropped.
    std::vector<float> left, right; // kept while capturing, up to their size
    size_t captured = 0;
    // Running count of frames handed to the input, so the signal carries on across cycles: with
    // 750-frame cycles, the second cycle asks input for frames 750 to 1499.
    uint64_t inputFrame = 0;

    // Runs ahead of each device cycle: every channel gets the same sample for a frame, and
    // inputFrame advances once per cycle, not once per channel.
    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<DeviceProbe*>(context);
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                in[c][i] = self.input ? self.input(self.inputFrame + i) : 0.0f;
        self.inputFrame += frames;
    }
    // Runs after each device cycle and counts it whether or not it captures; only channels 0 and 1
    // are kept, so output with fewer than two channels is never captured.
    static void after(void* context, const float* const* out, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<DeviceProbe*>(context);
        if (self.capturing.load() && channels >= 2)
            for (uint32_t i = 0; i < frames && self.captured < self.left.size(); ++i, ++self.captured) {
                self.left[self.captured] = out[0][i];
                self.right[self.captured] = out[1][i];
            }
        self.cycles.fetch_add(1);
    }
    // Counts from the value at the call, so it waits for count more cycles: with cycles at 10 and
    // count 3 it returns once 13 is reached. It polls every 200 µs and gives false after 60 s, so
    // a stalled device fails the caller's assertion instead of hanging.
    bool waitForCycles(uint64_t count) const
    {
        const uint64_t target = cycles.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (cycles.load() < target)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    }
};

class KRModelSessionGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock lets loop.advance move the model's timers, such as the live monitoring
        // delay, without waiting.
        loop.resetForTesting();
        loop.useFakeClock();
        VNInputOutputAudioUnit::registerUnitClasses();
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.testHooks = {&probe, &DeviceProbe::before, &DeviceProbe::after};
        // Device options are set here before the model is created further down in this method.
        AudioSession::shared().setDeviceOptions(options);
        AudioSession::shared().setPreferredIOBufferDuration(0.015625, nullptr); // 750 frames at 48 kHz
        VNAudioSession::sharedInstance().setAutoStartRecording(true);
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        // Hooks are reset to defaults first, then every error the model reports is collected in
        // errors.
        UserInterfaceHooks::installed().errorShown = [this](const Error& error) { errors.push_back(error); };

        // Writes the model's input list: one input named "mic" of class VNInputAudioUnit, the name
        // the tests pass to setTrackInput.
        const fs::path list = TestSupport::home() / "KRModel.plist";
        std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>Inputs</key><array><dict><key>Name</key><string>mic</string>"
                               "<key>AudioUnitClass</key><string>VNInputAudioUnit</string></dict></array>"
                               "</dict></plist>\n";
        model = std::make_unique<KRModel>(list, NotificationCenter::defaultCenter(), loop);
        model->setGraphServices(std::make_shared<KRSessionGraphServices>(*model));
        // The session's folder is given and created before the session is made current.
        session->setUrl(TestSupport::home() / "Whole.vtpr");
        fs::create_directories(session->url());
        model->setCurrentSession(session);
    }
    // Stops playback and waits up to 30 s for takes to be saved before monitoring stops and the
    // model is destroyed; then undo actions, device options and the 0.03 s buffer are put back so
    // the next test starts from defaults.
    void TearDown() override
    {
        if (model->playing())
            model->stop();
        loop.runUntil([&] { return !model->isSavingTakes(); }, 30);
        model->stopLiveMonitoring();
        model.reset();
        KRUndo::sharedModel().undoManager()->removeAllActions();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        loop.resetForTesting();
    }

    // A mono track in the session's format and rate; EXPECT rather than ASSERT, so the track is
    // still returned if adding fails.
    std::shared_ptr<KRSoundTrack> addTrack()
    {
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, session->sampleFormat(), session->sampleRate());
        EXPECT_TRUE(model->addTrack(track));
        return track;
    }
    const KRGraphPlan& plan() const
    {
        const KRGraphPlan* found = KRAudioGraphFactory::planOfGraph(model->activeAudioGraph().get());
        EXPECT_NE(found, nullptr);
        return *found;
    }
    // Takes the track's first output route and reads the gain that route's mixer holds for its
    // input; with no route it gives -1, which fails any comparison with a real volume.
    float mainInputVolume(const KRSoundTrack& track) const
    {
        const auto routes = plan().outputRoutesOf(&track);
        EXPECT_FALSE(routes.empty());
        return routes.empty() ? -1.0f : routes[0]->mixer->volumeOfTrack(routes[0]->input);
    }

    MainRunLoop& loop = MainRunLoop::main();
    DeviceProbe probe;
    std::unique_ptr<KRModel> model;
    std::shared_ptr<KRSoundSession> session = std::make_shared<KRSoundSession>(48000, 16, "");
    std::vector<Error> errors;
};

} // namespace

// One gain rule: a fader moved while monitoring (where nothing but the fader writes the
// gain) or while playing gives the mixer input the same gain as a graph built afresh
// with that volume, never the volume squared.
TEST_F(KRModelSessionGraphTest, AFaderMovedGivesTheGainOfARebuiltGraph)
{
    auto track = addTrack();
    model->setTrackInput(track, std::string("mic"));
    model->setVolume(0.7f, track);
    // Advancing the fake clock past the monitoring delay lets the monitoring graph be built with
    // the stored 0.7.
    loop.advance(KRModel::kLiveMonitoringDelay + 0.1);
    ASSERT_TRUE(model->activeAudioGraph()) << "monitoring runs";
    // The graph must be rendering before the fader moves, so the move meets a running graph.
    ASSERT_TRUE(probe.waitForCycles(3));
    model->setVolume(0.3f, track);
    const float monitored = mainInputVolume(*track);
    model->stopLiveMonitoring();
    // Stopping and starting builds a fresh graph from the stored 0.3, the reference the moved
    // fader is compared with.
    model->startLiveMonitoring();
    loop.advance(KRModel::kLiveMonitoringDelay + 0.1);
    ASSERT_TRUE(model->activeAudioGraph());
    // If the move multiplied 0.3 into a gain already at 0.3, monitored would read 0.09 instead.
    EXPECT_FLOAT_EQ(monitored, 0.3f);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), monitored);

    model->setTrackRecordable(track, false); // plays its (empty) segments instead
    model->play();
    ASSERT_TRUE(probe.waitForCycles(5));
    // Moved while cycles render; five more cycles pass before the read so any write from the
    // render thread would already have landed.
    model->setVolume(0.6f, track);
    ASSERT_TRUE(probe.waitForCycles(5));
    const float played = mainInputVolume(*track);
    model->stop();
    model->play();
    ASSERT_TRUE(probe.waitForCycles(5));
    EXPECT_FLOAT_EQ(played, 0.6f);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), played);
}

// The render thread never writes a stored volume: of 1000 fader moves during playback,
// with the main loop running its frames in between, the last one stays.
TEST_F(KRModelSessionGraphTest, AFaderMovedAThousandTimesKeepsItsLastValue)
{
    auto track = addTrack();
    model->play();
    ASSERT_TRUE(model->playing());
    // Holds the final move's value: for i = 1000, 1000 % 97 is 30, so 30/97.
    float last = 0;
    for (int i = 1; i <= 1000; ++i) {
        last = float(i % 97) / 97.0f;
        model->setVolume(last, track);
        // Every tenth move advances the main loop by one 60 Hz frame and yields, so main-loop work
        // and rendering interleave with the moves: 100 frames in all.
        if (i % 10 == 0) {
            loop.advance(1.0 / 60.0);
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(probe.waitForCycles(20));
    loop.advance(0.5);
    // Exact equality: the stored volume must be the very float last set, not one rewritten from
    // the graph.
    EXPECT_EQ(track->volume(), last);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), last);
}
