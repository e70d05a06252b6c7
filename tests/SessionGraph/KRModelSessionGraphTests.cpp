// The model's transport and editing on the real session graph, on the null device.

#include "GraphTestSupport.h"
#include "ModelRig.h"
#include "RecorderTestSupport.h"

#include "AudioSession.h"
#include "DLMIDIAudioUnit.h"
#include "DLMIDIPlugin.h"
#include "KRAudioGraphFactory.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRBusMixerAudioUnit.h"
#include "KRDelayEffectPlugin.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMetronomeAudioUnit.h"
#include "KRSegmentReadCache.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRTransport.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNDelayAudioUnit.h"
#include "VNInputAudioUnit.h"
#include "VNInputOutputAudioUnit.h"

#include "KRTrackGain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What the null device plays and captures, as the tests' hooks see it.
struct DeviceProbe {
    using Signal = float (*)(uint64_t frame);
    Signal input = nullptr;
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<bool> capturing { false };
    // Kept only from the first cycle of a graph handed over after this one: the device
    // plays the monitoring graph until the one under test takes over.
    std::atomic<uint64_t> capturingAfter { 0 };
    std::vector<float> left, right; // kept while capturing, up to their size
    size_t captured = 0;
    uint64_t inputFrame = 0;

    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<DeviceProbe*>(context);
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                in[c][i] = self.input ? self.input(self.inputFrame + i) : 0.0f;
        self.inputFrame += frames;
    }
    static void after(void* context, const float* const* out, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<DeviceProbe*>(context);
        if (self.capturing.load() && channels >= 2
            && VNInputOutputAudioUnit::sharedInstance()->renderedHandOver() > self.capturingAfter.load())
            for (uint32_t i = 0; i < frames && self.captured < self.left.size(); ++i, ++self.captured) {
                self.left[self.captured] = out[0][i];
                self.right[self.captured] = out[1][i];
            }
        self.cycles.fetch_add(1);
    }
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
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.testHooks = { &probe, &DeviceProbe::before, &DeviceProbe::after };
        AudioSession::shared().setDeviceOptions(options);
        rig.emplace(48000, 16, "Whole.vtpr");
        model = rig->model.get();
        session = rig->session;
        UserInterfaceHooks::installed().errorShown = [this](const Error& error) { errors.push_back(error); };
    }
    void TearDown() override { rig.reset(); }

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
    // The volume the graph plays the track's output at.
    float mainInputVolume(const KRSoundTrack& track) const
    {
        if (const KRTrackGain* gain = plan().gainOf(&track))
            return gain->volume();
        const auto routes = plan().outputRoutesOf(&track);
        EXPECT_FALSE(routes.empty());
        return routes.empty() ? -1.0f : routes[0]->mixer->volumeOfTrack(routes[0]->input);
    }

    MainRunLoop& loop = MainRunLoop::main();
    DeviceProbe probe;
    std::optional<ModelRig> rig;
    KRModel* model = nullptr;
    std::shared_ptr<KRSoundSession> session;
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
    loop.advance(KRModel::kLiveMonitoringDelay + 0.1);
    ASSERT_TRUE(model->activeAudioGraph()) << "monitoring runs";
    ASSERT_TRUE(probe.waitForCycles(3));
    model->setVolume(0.3f, track);
    const float monitored = mainInputVolume(*track);
    model->stopLiveMonitoring();
    model->startLiveMonitoring();
    loop.advance(KRModel::kLiveMonitoringDelay + 0.1);
    ASSERT_TRUE(model->activeAudioGraph());
    EXPECT_FLOAT_EQ(monitored, 0.3f);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), monitored);

    model->setTrackRecordable(track, false); // plays its (empty) segments instead
    model->play();
    ASSERT_TRUE(probe.waitForCycles(5));
    model->setVolume(0.6f, track);
    ASSERT_TRUE(probe.waitForCycles(5));
    const float played = mainInputVolume(*track);
    model->stop();
    model->play();
    ASSERT_TRUE(probe.waitForCycles(5));
    EXPECT_FLOAT_EQ(played, 0.6f);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), played);
}

// A model on a notification centre of its own hears there all its graphs announce: the
// metronome's beats, the values automation moved and a unit's request to be built again
// (which the transport answers); nothing of it goes to the process's default centre.
TEST(KRModelOwnCentre, HearsTheBeatsTheAutomatedValuesAndTheRebuildRequestsOfItsGraphs)
{
    DeviceProbe probe;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    options.testHooks = { &probe, &DeviceProbe::before, &DeviceProbe::after };
    AudioSession::shared().setDeviceOptions(options);
    NotificationCenter center;
    ModelRig rig(48000, 16, "Own.vtpr", center);
    KRModel& model = *rig.model;
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 48000);
    ASSERT_TRUE(model.addTrack(track));
    model.setTrackRecordable(track, false);
    track->addAutomationMark({ 0.0f, 0.25f }, "volume");
    model.setAutomationParameter("volume", true, track);

    const char* names[] = { KRMetronomeAudioUnitDidTickNotification, KRSoundTrackParametersDidChangeNotification,
        KRAudioUnitRequestsForReinitializationNotification };
    std::map<std::string, int> heard, strayed;
    std::vector<NotificationCenter::Token> tokens, stray;
    for (const char* name : names) {
        tokens.push_back(center.addObserver(name, nullptr, [&heard](const Notification& n) { ++heard[n.name]; }));
        stray.push_back(NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [&strayed](const Notification& n) { ++strayed[n.name]; }));
    }
    model.setMetronomeEnabled(true);
    model.play();
    ASSERT_TRUE(model.playing());
    for (int frame = 0; frame < 6000 && !(heard[names[0]] && heard[names[1]]); ++frame) {
        ASSERT_TRUE(probe.waitForCycles(2));
        rig.loop.advance(1.0 / 60.0);
    }
    EXPECT_GT(heard[names[0]], 0) << "the metronome's beats";
    EXPECT_GT(heard[names[1]], 0) << "the automated volume";
    EXPECT_FLOAT_EQ(track->volume(), 0.25f);

    // A unit below the master asks for the graph to be built again, as an instrument
    // whose kit changed does.
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(model.activeAudioGraph().get());
    ASSERT_TRUE(plan && !plan->metronomes.empty());
    const auto before = model.activeAudioGraph();
    plan->metronomes.front()->messageClients(KRAudioUnitMessageReinitialize, nullptr);
    rig.loop.drain();
    EXPECT_EQ(heard[names[2]], 1);
    EXPECT_TRUE(model.playing());
    EXPECT_NE(model.activeAudioGraph(), before) << "the transport built the graph again";
    model.stop();
    rig.loop.drain();

    for (size_t i = 0; i < tokens.size(); ++i) {
        center.removeObserver(tokens[i]);
        NotificationCenter::defaultCenter().removeObserver(stray[i]);
    }
    EXPECT_TRUE(strayed.empty()) << strayed.begin()->first << " went to the default centre";
}

// One frame of metering: the playhead from the graph, and the levels of every bus
// mixer's inputs (named by their track or bus) and of the master's two channels once.
TEST_F(KRModelSessionGraphTest, AMeteringFrameReportsEveryMixerInputAndTheMasterOnce)
{
    auto bus = model->addBus("Drums");
    auto track = addTrack();
    model->setTrackOutput(track, bus->name());
    Value levels;
    int frames = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        KRModelOutputStatisticsDidChangeNotification, model, [&](const Notification& note) {
            levels = note.userInfo[KRModelVolumeLevelsKey];
            ++frames;
        });
    model->play();
    ASSERT_TRUE(probe.waitForCycles(20));
    loop.advance(1.0 / 60.0);
    NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(frames, 1);
    EXPECT_GT(model->currentPosition(), 0.0) << "the playhead comes from the graph";
    std::map<std::string, std::vector<int64_t>> channels; // "" for the master
    for (size_t i = 0; i < levels.array().size(); ++i) {
        const Value& entry = levels[i];
        channels[entry["Bus"].stringValue()].push_back(entry["Channel"].integerValue());
        EXPECT_GE(entry["Amplitude"].doubleValue(), 0.0);
        EXPECT_LE(entry["Amplitude"].doubleValue(), 1.0);
    }
    EXPECT_EQ(channels[track->name()], std::vector<int64_t> { 0 }) << "the mono track on the bus's mixer";
    EXPECT_EQ(channels[bus->name()], (std::vector<int64_t> { 0, 1 })) << "the bus on the master";
    EXPECT_EQ(channels[""], (std::vector<int64_t> { 0, 1 })) << "the master, once";
    EXPECT_EQ(channels.size(), 3u);
}

// The render thread never writes a stored volume: of 1000 fader moves during playback,
// with the main loop running its frames in between, the last one stays.
TEST_F(KRModelSessionGraphTest, AFaderMovedAThousandTimesKeepsItsLastValue)
{
    auto track = addTrack();
    model->play();
    ASSERT_TRUE(model->playing());
    float last = 0;
    for (int i = 1; i <= 1000; ++i) {
        last = float(i % 97) / 97.0f;
        model->setVolume(last, track);
        if (i % 10 == 0) {
            loop.advance(1.0 / 60.0);
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(probe.waitForCycles(20));
    loop.advance(0.5);
    EXPECT_EQ(track->volume(), last);
    EXPECT_FLOAT_EQ(mainInputVolume(*track), last);
}

// The whole road of a take, as a user goes it: record 10 s of a known signal from the
// device's input into a session of two tracks, stop, find the take on disk (checked
// with ffprobe and sample by sample, placed the latency allowance early), then play the
// session back and hear the take at the track's volume and pan.
// Arming that opens the device itself, on a card that plays but cannot record: the
// graph never records, the user is told why, playback goes on and no take is kept.
TEST_F(KRModelSessionGraphTest, ArmingOnACardWithoutAMicrophoneRecordsNothingAndSaysWhy)
{
    AudioDeviceOptions options = AudioSession::shared().deviceOptions();
    options.nullHasInput = false;
    AudioSession::shared().setDeviceOptions(options);
    auto mic = addTrack();
    model->setTrackInput(mic, std::string("mic"));
    ASSERT_TRUE(mic->recordable());

    model->record();
    EXPECT_FALSE(model->recording());
    EXPECT_TRUE(model->playing()) << "playback goes on";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].description.find("microphone"), std::string::npos) << errors[0].description;
    ASSERT_TRUE(probe.waitForCycles(20));
    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    EXPECT_TRUE(mic->segments().empty()) << "no silent take";

    // The device stays open without the microphone: arming again, also beyond 2 s where
    // a pre-roll would play first, is refused at once.
    model->setTrackRecordable(mic, true);
    model->setCurrentPosition(3.0);
    model->record();
    EXPECT_FALSE(model->playing());
    loop.advance(2.5);
    EXPECT_FALSE(model->recording());
    EXPECT_EQ(errors.size(), 2u);
    if (model->playing())
        model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    EXPECT_TRUE(mic->segments().empty()) << "no silent take";

    // A device that opens the microphone again clears it, for the tests after this one.
    options.nullHasInput = true;
    AudioSession::shared().setDeviceOptions(options);
    model->play();
    EXPECT_FALSE(VNInputOutputAudioUnit::sharedInstance()->inputUnavailable());
    model->stop();
}

// Stopping reaches every unit of the recording graph, below its mixers too: none runs
// after, and no recorder is still served by the helper that prepares its segments
// when its take is handed to the writer (the helper reads the files the writer closes).
TEST_F(KRModelSessionGraphTest, StopReachesEveryUnitOfARecordingGraph)
{
    // The recorded track goes through a bus: its recorder lies below two mixers.
    auto played = addTrack();
    auto bused = addTrack();
    auto bus = model->addBus("Bus");
    ASSERT_TRUE(bus);
    ASSERT_TRUE(model->setTrackOutput(bused, bus->name()));
    model->setTrackInput(bused, std::string("mic"));

    model->record();
    ASSERT_TRUE(model->recording());
    const std::shared_ptr<VNAudioUnit> graph = model->activeAudioGraph(); // kept past the model's stop
    const std::vector<KRSoundRecordingAudioUnit*> recorders = plan().soundRecorders;
    ASSERT_EQ(recorders.size(), 1u);
    ASSERT_TRUE(probe.waitForCycles(20));
    for (KRSoundRecordingAudioUnit* recorder : recorders)
        EXPECT_TRUE(recorder->servedByPreparer()) << recorder->description();

    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    model->stopLiveMonitoring(); // the next graph takes the input units over
    for (KRSoundRecordingAudioUnit* recorder : recorders)
        EXPECT_FALSE(recorder->servedByPreparer()) << recorder->description();
    std::vector<std::string> running;
    size_t units = 0;
    std::set<VNAudioUnit*> seen;
    std::function<void(VNAudioUnit*)> walk = [&](VNAudioUnit* unit) {
        if (!unit || !seen.insert(unit).second)
            return;
        ++units;
        if (unit->running())
            running.push_back(unit->description());
        if (auto* mixer = dynamic_cast<VNMixerAudioUnit*>(unit))
            for (const auto& provider : mixer->providers())
                walk(provider.get());
        else if (!dynamic_cast<VNInputAudioUnit*>(unit)) // the device's side is the next graph's
            walk(unit->provider().get());
    };
    walk(graph.get());
    EXPECT_GT(units, 8u);
    EXPECT_TRUE(running.empty()) << "still running: " << ::testing::PrintToString(running);
    EXPECT_TRUE(played->segments().empty());
    EXPECT_EQ(bused->segments().size(), 1u);
}

TEST_F(KRModelSessionGraphTest, ARecordedTakeIsOnDiskAndPlaysBackAtItsVolumeAndPan)
{
    using namespace RecorderTest;
    probe.input = [](uint64_t frame) { return float(sawSample(frame)) / 32768.0f; };
    auto mic = addTrack();
    auto other = addTrack();
    model->setTrackInput(mic, std::string("mic"));
    ASSERT_TRUE(mic->recordable());

    model->record(); // at 0: arms at once and plays
    ASSERT_TRUE(model->recording());
    ASSERT_TRUE(model->playing());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (plan().clock->currentPosition() < 10.0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(other->segments().empty());

    ASSERT_EQ(mic->segments().size(), 1u);
    auto take = std::dynamic_pointer_cast<KRAudioSegment>(mic->segments()[0]);
    ASSERT_TRUE(take);
    const double allowance = KRTransport::recordingLatencyAllowance(0.015625);
    EXPECT_EQ(allowance, 0.03125);
    EXPECT_EQ(take->range().location, -allowance) << "recorded from 0, placed the allowance early";
    ASSERT_EQ(take->channelCount(), 1u);
    const fs::path file = take->channelMapFiles()[0]->URL();
    EXPECT_EQ(file.parent_path(), session->url());
    std::string probeText;
    ASSERT_EQ(TestSupport::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                               "-of default=noprint_wrappers=1 '"
                      + file.string() + "'",
                  &probeText),
        0);
    const AudioBufferList list = take->audioBufferList();
    const uint64_t frames = list.buffers[0].dataByteSize / 2;
    EXPECT_GE(frames, 10u * 48000);
    EXPECT_NE(probeText.find("codec_name=pcm_s16le"), std::string::npos) << probeText;
    EXPECT_NE(probeText.find("sample_rate=48000"), std::string::npos) << probeText;
    EXPECT_NE(probeText.find("channels=1"), std::string::npos) << probeText;
    EXPECT_NE(probeText.find("duration_ts=" + std::to_string(frames)), std::string::npos) << probeText;
    std::vector<int16_t> samples(frames);
    std::memcpy(samples.data(), list.buffers[0].data, frames * 2);
    const int64_t start = (int64_t(samples[0]) + 32760) % kSawPeriod;
    for (uint64_t i = 0; i < frames; ++i)
        ASSERT_EQ(samples[i], sawSample(uint64_t(start) + i)) << "frame " << i;

    // Playback: the take at volume 0.5 and pan 0.5 (constant power), nothing else heard.
    model->setTrackRecordable(mic, false);
    model->setVolume(0.5f, mic);
    model->setLeftPan(0.5f, mic);
    const size_t heard = 5 * 48000;
    probe.left.assign(heard, 0.0f);
    probe.right.assign(heard, 0.0f);
    probe.capturingAfter = VNInputOutputAudioUnit::sharedInstance()->latestHandOver();
    probe.capturing = true;
    model->setCurrentPosition(0);
    model->play();
    ASSERT_TRUE(model->playing());
    const auto playDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (plan().clock->currentPosition() < 6.0 && std::chrono::steady_clock::now() < playDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    model->stop();
    probe.capturing = false;
    ASSERT_EQ(probe.captured, heard);
    const float angle = (0.5f + 1.0f) * float(M_PI / 4.0);
    const float gainLeft = 0.5f * std::cos(angle), gainRight = 0.5f * std::sin(angle);
    const uint64_t lead = uint64_t(allowance * 48000); // the take starts 1500 frames before 0
    for (size_t k = 0; k < heard; ++k) {
        const float sample = float(sawSample(uint64_t(start) + k + lead)) / 32768.0f;
        ASSERT_NEAR(probe.left[k], sample * gainLeft, 1e-6) << "frame " << k;
        ASSERT_NEAR(probe.right[k], sample * gainRight, 1e-6) << "frame " << k;
    }
}

// Recording from a position other than 0: the take starts there (less the allowance),
// although the graph's clock takes the position only at its first cycle.
TEST_F(KRModelSessionGraphTest, ATakeStartsWhereTheRecordingStarted)
{
    probe.input = [](uint64_t frame) { return float(RecorderTest::sawSample(frame)) / 32768.0f; };
    auto mic = addTrack();
    model->setTrackInput(mic, std::string("mic"));
    model->setCurrentPosition(1.5);
    model->record();
    ASSERT_TRUE(model->recording());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig->graphPosition() < 2.5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    ASSERT_EQ(mic->segments().size(), 1u);
    EXPECT_EQ(mic->segments()[0]->range().location, 1.5 - KRTransport::recordingLatencyAllowance(0.015625));
    EXPECT_GE(mic->segments()[0]->range().duration, 1.0);
    EXPECT_DOUBLE_EQ(model->currentPosition(), 1.5) << "stop returns to where recording started";
}

// The take's latency allowance is a whole number of device periods: at 44.1 kHz, where
// a period's duration is no exact binary fraction, the take still plays back from its
// exact frame (a duration rounded through float put it one frame late).
TEST_F(KRModelSessionGraphTest, ATakeLandsOnItsExactFrameAt44100And48000)
{
    for (const uint32_t rate : { 44100u, 48000u }) {
        SCOPED_TRACE(rate);
        rig.reset();
        probe.inputFrame = 0;
        probe.captured = 0;
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.nullSampleRate = rate;
        options.testHooks = { &probe, &DeviceProbe::before, &DeviceProbe::after };
        AudioSession::shared().setDeviceOptions(options);
        rig.emplace(rate, 16, "Exact.vtpr");
        model = rig->model.get();
        session = rig->session;
        probe.input = [](uint64_t frame) { return float(RecorderTest::sawSample(frame)) / 32768.0f; };
        auto mic = addTrack();
        model->setTrackInput(mic, std::string("mic"));
        model->record();
        ASSERT_TRUE(model->recording());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rig->graphPosition() < 2.0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        model->stop();
        ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
        ASSERT_EQ(mic->segments().size(), 1u);
        auto take = std::dynamic_pointer_cast<KRAudioSegment>(mic->segments()[0]);
        const AudioBufferList list = take->audioBufferList();
        int16_t first = 0;
        std::memcpy(&first, list.buffers[0].data, 2);
        const int64_t start = (int64_t(first) + 32760) % RecorderTest::kSawPeriod;
        const uint64_t period = uint64_t(std::llround(AudioSession::shared().IOBufferDuration() * rate));
        const uint64_t lead = 2 * period; // the allowance: two periods

        model->setTrackRecordable(mic, false);
        const size_t heard = size_t(rate);
        probe.left.assign(heard, 0.0f);
        probe.right.assign(heard, 0.0f);
        probe.capturingAfter = VNInputOutputAudioUnit::sharedInstance()->latestHandOver();
        probe.capturing = true;
        model->setCurrentPosition(0);
        model->play();
        const auto playDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rig->graphPosition() < 1.2 && std::chrono::steady_clock::now() < playDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        model->stop();
        probe.capturing = false;
        ASSERT_EQ(probe.captured, heard);
        // A mono track at unity and centre: constant power gives each side cos(pi/4).
        const float gain = std::cos(float(M_PI / 4.0));
        for (size_t k = 0; k < heard; ++k)
            ASSERT_NEAR(
                probe.left[k], float(RecorderTest::sawSample(uint64_t(start) + k + lead)) / 32768.0f * gain, 1e-6)
                << "frame " << k << " with a lead of " << lead << " frames";
    }
}

// The device opens once and stays open: monitoring, play, stop and record hand their
// graphs to it; a session with nothing to monitor plays silence on it, and nothing is
// retried behind the user's back however long the application stays stopped.
TEST_F(KRModelSessionGraphTest, TheDeviceOpensOnceAndNothingToMonitorIsSilence)
{
    VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    auto track = addTrack();
    model->setTrackRecordable(track, false); // nothing armed, no instrument
    loop.advance(0.1);
    ASSERT_TRUE(model->activeAudioGraph()) << "a graph of silence runs";
    ASSERT_TRUE(io.isDeviceOpen());
    const uint64_t openings = io.deviceOpenings();
    ASSERT_TRUE(probe.waitForCycles(5));
    for (int i = 0; i < 3; ++i) {
        model->play();
        ASSERT_TRUE(model->playing());
        ASSERT_TRUE(probe.waitForCycles(5));
        model->stop();
        EXPECT_TRUE(model->activeAudioGraph()) << "monitoring is back at once";
        EXPECT_FALSE(model->isLiveMonitoringScheduled());
        ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    }
    model->setTrackRecordable(track, true);
    model->record();
    ASSERT_TRUE(model->recording());
    ASSERT_TRUE(probe.waitForCycles(5));
    model->stop();
    ASSERT_TRUE(loop.runUntil([&] { return !model->isSavingTakes(); }, 30));
    model->setTrackRecordable(track, false);
    // Ten seconds of the main loop's time while stopped: no timer opens anything again.
    for (int second = 0; second < 10; ++second) {
        loop.advance(1.0);
        ASSERT_TRUE(probe.waitForCycles(2));
    }
    EXPECT_EQ(io.deviceOpenings(), openings);
    EXPECT_TRUE(io.isDeviceOpen());
    EXPECT_TRUE(errors.empty());
}

// The effect screens change the settings the model keeps; the running graph's own unit
// takes a change it can take as it plays, and a change a unit takes only when it is
// made (another kit) builds the running graph again with it.
TEST_F(KRModelSessionGraphTest, SettingsChangedOnScreenReachTheRunningGraphsOwnUnits)
{
    auto delay = KRDelayEffectPlugin::plugin();
    ASSERT_TRUE(model->registerPlugin(delay));
    ASSERT_TRUE(model->addEffectWithPlugin(delay, "vornak_delay"));
    ASSERT_TRUE(model->addEffectWithPlugin(DLMIDIPlugin::plugin(), "drums"));
    auto track = addTrack();
    model->setTrackRecordable(track, false);
    model->setInserts({ "vornak_delay" }, track);
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, session->sampleFormat(), session->sampleRate());
    ASSERT_TRUE(model->addTrack(music));
    model->setTrackInput(music, std::string("drums"));
    model->play();
    ASSERT_TRUE(model->playing());
    auto running = std::dynamic_pointer_cast<VNDelayAudioUnit>(model->runningUnitNamed("vornak_delay"));
    ASSERT_TRUE(running);

    ASSERT_TRUE(model->changeEffect(
        "vornak_delay", [](VNAudioUnit& unit) { static_cast<VNDelayAudioUnit&>(unit).setFeedback(0.9f); }));
    EXPECT_FLOAT_EQ(running->feedback(), 0.9f) << "the playing unit follows the screen";
    EXPECT_EQ(model->runningUnitNamed("vornak_delay"), running) << "and plays on";
    EXPECT_DOUBLE_EQ(model->effectForName("vornak_delay")->parameters.at("Feedback").doubleValue(), 0.9f);

    const auto instrument = model->runningUnitNamed("drums");
    ASSERT_TRUE(instrument);
    ASSERT_TRUE(model->setEffectParameters("drums", { { "SoundKit", Value("no-such-kit") } }));
    EXPECT_TRUE(model->playing());
    auto rebuilt = std::dynamic_pointer_cast<DLMIDIAudioUnit>(model->runningUnitNamed("drums"));
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, instrument);
    EXPECT_EQ(rebuilt->soundKit(), "no-such-kit");
    EXPECT_FLOAT_EQ(
        std::dynamic_pointer_cast<VNDelayAudioUnit>(model->runningUnitNamed("vornak_delay"))->feedback(), 0.9f)
        << "the new graph's delay has the settings";
    model->stop();
}

// The device's thread reads no file, so a start and a jump wait for the track's audio
// there to be read ahead: on a device playing against its clock, a take's audio plays
// from the first cycle after each with nothing missed (played as silence), jump after
// jump.
TEST(KRModelSessionGraph, AStartAndAJumpWaitForTheAudioThereToBeReadAhead)
{
    useNullDevice(NullDevicePacing::RealTime);
    ModelRig rig(48000, 32, "ReadAhead.vtpr");
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 32, 48000);
    ASSERT_TRUE(rig.model->addTrack(track));
    // A finished take's file, mapped read-only: the device's thread plays it from blocks
    // a helper reads.
    track->addSegment(GraphTest::audioSegment(
        *track->format(), { GraphTest::constantFloat(48000 * 40, 0.5f) }, 0, 0, GraphTest::Mapping::ReadOnly));
    rig.loop.advance(0.1);

    rig.model->setCurrentPosition(0);
    rig.model->play();
    ASSERT_TRUE(rig.model->playing());
    const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(rig.model->activeAudioGraph().get());
    ASSERT_TRUE(plan && plan->audioTracks.size() == 1);
    const KRSegmentReadCache* cache = plan->audioTracks[0]->readCache();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.graphPosition() > 0.3; }, 60));
    EXPECT_EQ(cache->missedFrames(), 0u) << "at the start";
    for (const double jump : { 30.0, 5.0, 20.0, 36.0, 11.0, 25.0, 2.0, 15.0, 38.0, 8.0 }) {
        rig.model->setCurrentPosition(jump);
        ASSERT_TRUE(
            rig.loop.runUntil([&] { return rig.graphPosition() > jump + 0.05 && rig.graphPosition() < jump + 1; }, 60));
        EXPECT_EQ(cache->missedFrames(), 0u) << "after the jump to " << jump;
    }
    rig.model->stop();
}
