// The transport over a stand-in graph: arming, pre-roll, failures, takes and live
// monitoring, driven through the model as the screens drive it.

#include "KRTransport.h"

#include "KRModel.h"

#include "../VornakAE/DeviceTestSupport.h"
#include "AudioSession.h"
#include "FakeGraphServices.h"
#include "FileURL.h"
#include "GlobalQueue.h"
#include "KRMusicSegment.h"
#include "KRMutableAudioSegment.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

class KRModelTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        AudioSession::shared().setDeviceOptions(options);
        VNAudioSession::sharedInstance().setAutoStartRecording(true);
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        UserInterfaceHooks::installed().errorShown = [this](const Error& error) { errors.push_back(error); };
        UserInterfaceHooks::installed().alertRequested
            = [this](const std::string& title, const std::string&, const std::string&, const std::vector<std::string>&,
                  UserInterfaceHooks::ButtonAnswer answer) {
                  alerts.push_back(title);
                  lastAlertAnswer = std::move(answer);
              };
        session->setUrl(TestSupport::home() / "Take.vtpr");
        fs::create_directories(session->url());
        model.setTransport(std::make_unique<KRTransport>(model, services->builder()));
        model.setCurrentSession(session);
        mic = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
        model.addTrack(mic);
        model.setTrackInput(mic, std::string("mic"));
        loop.drain();
        model.undo().undoManager()->removeAllActions(); // the set-up's own track
    }
    void TearDown() override
    {
        if (model.playing())
            model.stop();
        waitForSaves();
        model.stopLiveMonitoring();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        loop.resetForTesting();
    }
    void waitForSaves()
    {
        loop.runUntil([&] { return !model.isSavingTakes(); }, 30);
    }

    MainRunLoop& loop = MainRunLoop::main();
    std::shared_ptr<FakeGraphServices> services = std::make_shared<FakeGraphServices>();
    KRModel model { "", NotificationCenter::defaultCenter(), loop };
    std::shared_ptr<KRSoundSession> session = std::make_shared<KRSoundSession>(44100, 16, "");
    std::shared_ptr<KRSoundTrack> mic;
    std::vector<Error> errors;
    std::vector<std::string> alerts;
    UserInterfaceHooks::ButtonAnswer lastAlertAnswer;
};

} // namespace

TEST_F(KRModelTransportTest, RecordAtTwoSecondsOrLessArmsAtOnce)
{
    model.setCurrentPosition(2.0);
    model.record();
    EXPECT_TRUE(model.recording());
    EXPECT_TRUE(model.playing()) << "arming starts playback when autoStartRecording is on";
    EXPECT_FALSE(model.willRecord());
    EXPECT_EQ(session->tracks().size(), 1u) << "no pre-roll, no copy";
    EXPECT_EQ(services->recordingSwitches, std::vector<bool> { true }) << "the new graph takes the flag";
}

TEST_F(KRModelTransportTest, RecordBeyondTwoSecondsPreRollsWithAMutedCopyAfterwards)
{
    model.setCurrentPosition(2.5);
    model.record();
    EXPECT_DOUBLE_EQ(model.currentPosition(), 0.5);
    EXPECT_TRUE(model.playing());
    EXPECT_FALSE(model.recording());
    EXPECT_TRUE(model.willRecord());
    ASSERT_EQ(session->tracks().size(), 2u);
    const auto copy = session->tracks()[1];
    EXPECT_FALSE(copy->recordable());
    EXPECT_FALSE(copy->muted()) << "the existing audio is heard during the pre-roll";

    loop.advance(1.9);
    EXPECT_FALSE(model.recording());
    loop.advance(0.2);
    EXPECT_TRUE(model.recording());
    EXPECT_TRUE(copy->muted()) << "only the new recording and the other tracks are heard";

    model.stop();
    waitForSaves();
    EXPECT_EQ(session->tracks().size(), 1u) << "the copy goes with the stop";
    EXPECT_FALSE(model.willRecord());
    EXPECT_DOUBLE_EQ(model.currentPosition(), 0.5) << "back where the pre-roll started";
    EXPECT_FALSE(model.undo().undoManager()->canUndo()) << "the copy left nothing to undo";
}

TEST_F(KRModelTransportTest, AStopDuringThePreRollArmsNothingLater)
{
    model.setCurrentPosition(5.0);
    model.record();
    loop.advance(1.0);
    model.stop();
    waitForSaves();
    loop.advance(5.0);
    EXPECT_FALSE(model.recording());
    EXPECT_FALSE(model.playing());
    EXPECT_EQ(session->tracks().size(), 1u);
}

TEST_F(KRModelTransportTest, RecordPressedTwiceStillRecords)
{
    model.setCurrentPosition(5.0);
    model.record();
    loop.advance(0.5);
    model.record(); // during the pre-roll: stops, arms, plays again
    EXPECT_TRUE(model.recording());
    EXPECT_TRUE(model.playing());
    loop.advance(3.0); // when the first pre-roll would have armed
    EXPECT_TRUE(model.recording()) << "arming never toggles recording off";
    model.record(); // while recording: nothing
    EXPECT_TRUE(model.recording());
}

TEST_F(KRModelTransportTest, AFailedStartShowsAudioFailedAndRetries)
{
    services->fails = true;
    model.play();
    EXPECT_FALSE(model.playing());
    ASSERT_EQ(alerts, std::vector<std::string> { "Audio Failed" });
    services->fails = false;
    lastAlertAnswer(1); // "Retry"
    EXPECT_TRUE(model.playing());
    EXPECT_EQ(services->playbackBuilds, 2);
}

TEST_F(KRModelTransportTest, ArmingIsRefusedWhileTheMicrophoneCouldNotBeOpened)
{
    // The shared unit opens a card that plays but cannot record, with the microphone wanted.
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    options.nullHasInput = false;
    AudioSession::shared().setDeviceOptions(options);
    auto& io = *VNInputOutputAudioUnit::sharedInstance();
    ASSERT_TRUE(io.openDevice(44100));
    ASSERT_TRUE(io.inputUnavailable());

    model.record();
    EXPECT_FALSE(model.recording());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].description.find("microphone"), std::string::npos) << errors[0].description;
    model.play();
    EXPECT_TRUE(model.playing()) << "playback goes on";
    model.stop();

    // Without an armed microphone track there is nothing to refuse.
    model.setTrackRecordable(mic, false);
    model.record();
    EXPECT_TRUE(model.recording());

    // A device that opens the microphone clears it, for the tests after this one.
    model.stop();
    options.nullHasInput = true;
    AudioSession::shared().setDeviceOptions(options);
    ASSERT_TRUE(io.openDevice(44100));
    EXPECT_FALSE(io.inputUnavailable());
}

TEST_F(KRModelTransportTest, TempoRescalesMusicAndIgnoresNonsense)
{
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    model.addTrack(music);
    auto notes = std::make_shared<KRMusicSegment>();
    notes->setRange({ 4.0, 2.0 });
    music->addSegment(notes);
    auto audio = std::make_shared<KRAudioSegment>();
    audio->setRange({ 4.0, 2.0 });
    mic->addSegment(audio);
    model.setTempo(60);
    EXPECT_EQ(notes->range().location, 8.0);
    EXPECT_EQ(notes->range().duration, 4.0);
    EXPECT_EQ(audio->range().location, 4.0) << "audio keeps its time";
    EXPECT_EQ(audio->range().duration, 2.0);
    for (double nonsense : { 0.0, -10.0, std::nan(""), double(INFINITY) }) {
        model.setTempo(nonsense);
        EXPECT_EQ(model.tempo(), 60.0);
        EXPECT_EQ(notes->range().location, 8.0);
    }
}

// Takes ---------------------------------------------------------------------------------

namespace {

// A chunk as a sound recorder leaves it: at `location`, `frames` of a saw per channel.
std::shared_ptr<KRMutableAudioSegment> recordedChunk(
    const StreamDescription& format, double location, uint32_t frames, int16_t first)
{
    auto chunk = KRMutableAudioSegment::create(300, format);
    std::vector<int16_t> left(frames), right(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = int16_t(first + int16_t(i % 3000));
        right[i] = int16_t(-left[i]);
    }
    AudioBufferList list;
    list.numberBuffers = format.channelsPerFrame;
    list.buffers[0] = { 1, frames * 2, left.data() };
    list.buffers[1] = { 1, frames * 2, right.data() };
    chunk->appendSamples(list);
    chunk->setRange({ location, 0 });
    return chunk;
}

std::vector<uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

TEST(KRTransportTakes, TheLatencyAllowanceIsTwoBuffersBelow70Milliseconds)
{
    EXPECT_NEAR(KRTransport::recordingLatencyAllowance(0.005), 0.01, 1e-9);
    EXPECT_NEAR(KRTransport::recordingLatencyAllowance(0.03), 0.06, 1e-7);
    EXPECT_EQ(KRTransport::recordingLatencyAllowance(0.07), 0.22);
    EXPECT_EQ(KRTransport::recordingLatencyAllowance(0.5), 0.22);
}

// The device's own round-trip estimate counts where it exceeds the two buffers; the
// rate converters' delay comes on top of either.
TEST(KRTransportTakes, TheLatencyAllowanceTakesTheDevicesEstimateAndAddsTheConverters)
{
    struct Case {
        double buffer, device, converters, allowance;
    } cases[] = {
        { 0.005, 0.0, 0.0, 0.01 },
        { 0.005, 0.004, 0.0, 0.01 },
        { 0.005, 0.03, 0.0, 0.03 },
        { 0.005, 0.0, 0.08, 0.09 },
        { 0.005, 0.03, 0.08, 0.11 },
        { 0.1, 0.0, 0.08, 0.30 },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(KRTransport::recordingLatencyAllowance(c.buffer, c.device, c.converters), c.allowance, 1e-9)
            << c.buffer << " s buffers, device " << c.device << " s, converters " << c.converters << " s";
}

// Contiguous chunks (a roll) make one take; a jump makes another. The files are read
// back with ffprobe and byte for byte.
TEST_F(KRModelTransportTest, ChunksBecomeTakesInTheSessionFolder)
{
    AudioSession::shared().setPreferredIOBufferDuration(0.005, nullptr);
    auto stereo = KRTrackFactory::trackOfType(KRTrackTypeStereo, 16, 44100);
    model.addTrack(stereo);
    const StreamDescription format = *stereo->format();
    auto first = recordedChunk(format, 10.0, 44100, 100);
    auto rolled = recordedChunk(format, 11.0, 22050, 5000);
    auto jumped = recordedChunk(format, 20.0, 11025, -7000);
    auto empty = KRMutableAudioSegment::create(300, format); // armed and stopped before a cycle
    empty->setRange({ 30.0, 0 });
    const std::vector<fs::path> temporary = { first->channelMapFiles()[0]->URL(), rolled->channelMapFiles()[1]->URL() };
    KRRecordedTake take;
    take.track = stereo;
    take.chunks = { first, rolled, jumped, empty };
    take.sampleRate = 44100;
    int stateChanges = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        KRModelStateDidChangeNotification, &model, [&](const Notification&) { ++stateChanges; });
    auto progress = std::make_shared<std::vector<std::string>>(); // the hooks may outlive this body
    UserInterfaceHooks::installed().progressShown
        = [progress](int, const std::string& text) { progress->push_back(text); };
    UserInterfaceHooks::installed().progressHidden = [progress](int) { progress->push_back("hidden"); };

    model.play();
    services->takes = { take };
    model.stop();
    waitForSaves();
    NotificationCenter::defaultCenter().removeObserver(token);

    ASSERT_EQ(stereo->segments().size(), 2u) << "an empty chunk makes no take";
    EXPECT_EQ(model.undo().undoManager()->undoActionName(), "Record") << "the Undo entry names the takes";
    EXPECT_GE(stateChanges, 1);
    EXPECT_EQ(*progress, (std::vector<std::string> { "Optimizing...", "hidden" }));
    EXPECT_TRUE(errors.empty());
    // Newest in front: the jump's take, then the rolled one.
    auto rolledTake = std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[1]);
    auto jumpTake = std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[0]);
    ASSERT_TRUE(rolledTake && jumpTake);
    // The device granted 221 frames for the 5 ms asked for: two of those.
    const double allowance = 2 * 221 / 44100.0;
    EXPECT_NEAR(rolledTake->range().location, 10.0 - allowance, 1e-8) << "moved earlier by two buffers";
    EXPECT_NEAR(rolledTake->range().duration, 1.5, 1e-9);
    EXPECT_NEAR(jumpTake->range().location, 20.0 - allowance, 1e-8);
    ASSERT_EQ(rolledTake->channelCount(), 2u);
    for (size_t j = 0; j < 2; ++j) {
        const fs::path url = rolledTake->channelMapFiles()[j]->URL();
        EXPECT_EQ(url.parent_path(), session->url());
        EXPECT_EQ(url.filename().string().substr(url.filename().string().size() - 6), "." + std::to_string(j) + ".wav");
        const std::vector<uint8_t> bytes = fileBytes(url);
        ASSERT_EQ(bytes.size(), 46u + 66150 * 2);
        EXPECT_EQ(le32(bytes, 4), 66150u * 2 + 38);
        EXPECT_EQ(bytes[22], 1);
        EXPECT_EQ(le32(bytes, 42), 66150u * 2);
        int16_t sample;
        std::memcpy(&sample, &bytes[46 + 44100 * 2], 2);
        EXPECT_EQ(sample, j == 0 ? 5000 : -5000) << "the rolled chunk follows the first";
        std::string probe;
        ASSERT_EQ(TestSupport::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                                   "-of default=noprint_wrappers=1 '"
                          + url.string() + "'",
                      &probe),
            0);
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
        EXPECT_NE(probe.find("duration_ts=66150"), std::string::npos) << probe;
    }
    EXPECT_TRUE(fs::exists(session->url() / "Tracks.json")) << "the session is written after the takes";
    for (const fs::path& url : temporary)
        EXPECT_FALSE(fs::exists(url)) << "written chunks leave no temporary file";
    model.undo().undoManager()->undo();
    EXPECT_TRUE(stereo->segments().empty()) << "one step takes both takes back";
}

// A full disk (a file size limit here) while writing a take: the error is shown, no
// broken take joins the track, and the recorded audio stays in its temporary files.
TEST_F(KRModelTransportTest, ATakeThatCannotBeWrittenIsReportedAndItsAudioKept)
{
    const StreamDescription format = *mic->format();
    auto chunk = recordedChunk(format, 1.0, 44100, 0);
    const fs::path kept = chunk->channelMapFiles()[0]->URL();
    KRRecordedTake take;
    take.track = mic;
    take.chunks = { chunk };
    take.sampleRate = 44100;
    chunk.reset();

    model.play();
    services->takes = { take };
    take = {};
    rlimit original {};
    getrlimit(RLIMIT_FSIZE, &original);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit { 50000, original.rlim_max };
    setrlimit(RLIMIT_FSIZE, &limit);
    model.stop();
    waitForSaves();
    setrlimit(RLIMIT_FSIZE, &original);

    EXPECT_TRUE(mic->segments().empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, EFBIG);
    EXPECT_TRUE(fs::exists(kept)) << "the recorded chunk is kept";
    for (const auto& entry : fs::directory_iterator(session->url()))
        EXPECT_NE(entry.path().extension(), ".wav") << "no partial take is left: " << entry.path();
    EXPECT_FALSE(fs::exists(session->url() / "Tracks.json")) << "nothing added, nothing written";
}

TEST_F(KRModelTransportTest, MusicTakesLastWholeBeats)
{
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    model.addTrack(music);
    struct Case {
        double beats;
        uint32_t quantization;
        bool notes;
        double expectedBeats;
    };
    for (const Case c : { Case { 1.3, 4, false, 2 }, Case { 1.3, 2, false, 1 }, Case { 1.3, 0, false, 1 },
             Case { 0.5, 0, true, 1 }, Case { 0.5, 0, false, 0 } }) {
        SCOPED_TRACE(testing::Message() << c.beats << " beats, q " << c.quantization);
        session->setQuantization(c.quantization);
        auto segment = std::make_shared<KRMusicSegment>();
        segment->setRange({ 3.0, c.beats * 0.5 }); // 120 BPM
        if (c.notes)
            segment->notes()->addNote(VNNoteInfo { 0, 100, 200, 60, 90 });
        KRRecordedTake take;
        take.track = music;
        take.isMusic = true;
        take.musicSegments = { segment };
        model.play();
        services->takes = { take };
        model.stop();
        waitForSaves();
        if (c.expectedBeats == 0) {
            EXPECT_EQ(std::count(music->segments().begin(), music->segments().end(), segment), 0)
                << "an empty take of no length is not kept";
            continue;
        }
        ASSERT_EQ(music->segments().front(), segment);
        EXPECT_EQ(segment->range().location, 3.0) << "no latency allowance for notes";
        EXPECT_DOUBLE_EQ(segment->range().duration, c.expectedBeats * 0.5);
    }
}

TEST_F(KRModelTransportTest, StoppingWithoutTakesWritesNothing)
{
    std::vector<std::string> progress;
    UserInterfaceHooks::installed().progressShown = [&](int, const std::string& text) { progress.push_back(text); };
    UserInterfaceHooks::installed().progressHidden = [&](int) { progress.push_back("hidden"); };
    model.play();
    model.stop();
    waitForSaves();
    EXPECT_EQ(progress, std::vector<std::string>()) << "nothing recorded, nothing to optimize";
    EXPECT_FALSE(fs::exists(session->url() / "Tracks.json"));
}

// A graph that asks to be rebuilt while recording: the take is saved and playback
// resumes from where it started, no longer recording.
TEST_F(KRModelTransportTest, AReinitializationWhileRecordingSavesAndPlaysOn)
{
    model.setCurrentPosition(1.5);
    model.record();
    ASSERT_TRUE(model.recording());
    model.setCurrentPosition(4.0); // where a running graph would have moved on to
    NotificationCenter::defaultCenter().post("KRAudioUnitRequestsForReinitialization", nullptr);
    EXPECT_TRUE(model.isSavingTakes());
    EXPECT_TRUE(model.playing());
    EXPECT_FALSE(model.recording());
    EXPECT_DOUBLE_EQ(model.currentPosition(), 1.5);
    EXPECT_EQ(services->playbackBuilds, 2);
}

// Stop while the device hangs in a cycle of the playback graph: the transport stops
// (monitoring takes the device) but keeps the graph whole until the device has left
// it, then takes it apart.
TEST_F(KRModelTransportTest, AGraphAStuckDeviceMayStillRenderIsKeptUntilItLeavesIt)
{
    auto graph = std::make_shared<DeviceTest::Hanging<SilentGraph>>();
    services->nextOutput = graph;
    model.play();
    ASSERT_TRUE(model.playing());
    graph->hang.store(true);
    ASSERT_TRUE(loop.runUntil([&] { return graph->hanging.load(); }, 60));
    model.stop(); // waits 2 s for the device, then gives up
    EXPECT_FALSE(model.playing());
    EXPECT_FALSE(graph->stopped.load() || graph->uninitialized.load()) << "taken apart under a stuck cycle";
    loop.advance(1.0);
    EXPECT_FALSE(graph->uninitialized.load()) << "still stuck";
    graph->hang.store(false);
    bool takenApart = false;
    for (int i = 0; i < 600 && !takenApart; ++i) {
        loop.advance(0.5);
        takenApart = graph->uninitialized.load();
        if (!takenApart)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(takenApart) << "taken apart once the device left it";
    EXPECT_FALSE(graph->renderedAfterTeardown.load());
}

// A model that goes away while playing, mid pre-roll, leaves no timer or display link
// calling into it.
TEST_F(KRModelTransportTest, AModelGoneWhilePlayingLeavesNothingCallingIt)
{
    {
        auto other = std::make_unique<KRModel>("", NotificationCenter::defaultCenter(), loop);
        other->setTransport(std::make_unique<KRTransport>(*other, std::make_shared<FakeGraphServices>()->builder()));
        auto otherSession = std::make_shared<KRSoundSession>(44100, 16, "");
        other->setCurrentSession(otherSession);
        other->setCurrentPosition(5.0);
        other->record(); // pre-roll: playing, metering, arming pending
        ASSERT_TRUE(other->playing());
    }
    loop.advance(3.0); // ASan reports a use after free here if anything was left behind
}

// Every graph of a transport plays the metronome kit it keeps open; another transport
// keeps its own, so neither waits for nor closes what the other opened.
TEST_F(KRModelTransportTest, EachTransportKeepsAMetronomeKitOfItsOwn)
{
    model.play();
    model.stop();
    model.play();
    KRModel other("", NotificationCenter::defaultCenter(), loop);
    auto otherServices = std::make_shared<FakeGraphServices>();
    other.setTransport(std::make_unique<KRTransport>(other, otherServices->builder()));
    other.setCurrentSession(std::make_shared<KRSoundSession>(44100, 16, ""));
    other.play();

    ASSERT_GE(services->metronomeKits.size(), 2u);
    ASSERT_FALSE(otherServices->metronomeKits.empty());
    const auto& kit = services->metronomeKits.front();
    ASSERT_NE(kit, nullptr);
    for (const auto& built : services->metronomeKits)
        EXPECT_EQ(built, kit);
    EXPECT_NE(otherServices->metronomeKits.front(), nullptr);
    EXPECT_NE(otherServices->metronomeKits.front(), kit);
}

// Every stop queues a take save, whose main-thread half used to read the transport it
// came from: a model closed before that half runs must not be touched by it.
TEST_F(KRModelTransportTest, ATakeSaveEndingAfterItsTransportIsGoneLeavesItAlone)
{
    {
        KRModel other("", NotificationCenter::defaultCenter(), loop);
        auto otherServices = std::make_shared<FakeGraphServices>();
        other.setTransport(std::make_unique<KRTransport>(other, otherServices->builder()));
        other.setCurrentSession(std::make_shared<KRSoundSession>(44100, 16, ""));
        other.play();
        other.stop();
        EXPECT_TRUE(other.isSavingTakes());
    }
    // Queued after the save's background half, on the same priority.
    bool marked = false;
    GlobalQueue::asyncThenMain([] {}, [&] { marked = true; }, QueuePriority::Background);
    EXPECT_TRUE(loop.runUntil([&] { return marked; }, 30));
    loop.drain();
}

// A fader move is a store into the track's parameter object, the one the graphs are
// handed and read each cycle (never the volume squared), announced when the value
// changed; removing a send silences the level a running graph still holds.
TEST_F(KRModelTransportTest, MixMovesStoreIntoTheParametersTheGraphsRead)
{
    std::vector<const void*> changed;
    auto token = NotificationCenter::defaultCenter().addObserver(KRSoundTrackParametersDidChangeNotification, nullptr,
        [&](const Notification& n) { changed.push_back(n.object); });
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    ASSERT_TRUE(model.addTrack(track));
    model.setSends({ "bus1-2" }, track);
    const std::shared_ptr<KRParameter> volume = track->volumeParameter();
    const std::shared_ptr<KRParameter> send = track->sendParameter("bus1-2");
    ASSERT_NE(send, nullptr);
    model.play();
    loop.drain();
    changed.clear();

    model.setVolume(0.5f, track);
    model.setVolumeForSend(0.3f, track, "bus1-2");
    model.setLeftPan(-0.25f, track);
    EXPECT_EQ(volume->value(), 0.5f);
    EXPECT_EQ(send->value(), 0.3f);
    EXPECT_EQ(track->leftPanParameter()->value(), -0.25f);
    loop.drain();
    EXPECT_FALSE(changed.empty());
    changed.clear();
    model.setVolume(0.5f, track); // unchanged: not announced
    loop.drain();
    EXPECT_TRUE(changed.empty());

    // An automation value is stored as it is, fade or not under the position; pans take
    // 2v - 1; send levels apply nothing.
    auto segment = std::make_shared<KRAudioSegment>();
    segment->setRange({ 10.0, 8.0 });
    segment->setFadeInInterval(2.0);
    track->addSegment(segment);
    EXPECT_FALSE(model.applyAutomationParameter("volume", 0.8f, track, 10.5));
    EXPECT_EQ(volume->value(), 0.8f);
    model.applyAutomationParameter("leftPan", 0.75f, track, 0);
    EXPECT_EQ(track->leftPan(), 0.5f);
    model.applyAutomationParameter("volumeForSend:bus1-2", 0.1f, track, 0);
    EXPECT_EQ(send->value(), 0.3f) << "send levels are not applied";

    model.setSends({}, track);
    EXPECT_EQ(send->value(), 0.0f) << "silent in the graph that holds it";
    EXPECT_EQ(track->sendParameter("bus1-2"), nullptr);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// Live monitoring -----------------------------------------------------------------------

namespace {

class KRTransportMonitoringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
    }
    void TearDown() override { loop.resetForTesting(); }

    // A transport whose monitoring graph is built and torn down by the test's hooks.
    static void useMonitoringHooks(KRModel& model, std::function<bool(Error*)> build, std::function<void()> teardown)
    {
        auto transport = std::make_unique<KRTransport>(model, std::make_shared<FakeGraphServices>()->builder());
        transport->setLiveMonitoringHooks(std::move(build), std::move(teardown));
        model.setTransport(std::move(transport));
    }
    static std::shared_ptr<KRSoundSession> sessionIn(const fs::path& folder)
    {
        fs::create_directories(folder);
        auto session = std::make_shared<KRSoundSession>(44100, 16, "");
        session->setUrl(folder);
        return session;
    }

    MainRunLoop& loop = MainRunLoop::main();
    NotificationCenter center;
};

} // namespace

// Requests of one pass of the main loop build the monitoring graph once, on the next
// pass; a stop cancels a pending build and takes the graph away.
TEST_F(KRTransportMonitoringTest, LiveMonitoringBuildsOnceOnTheNextPass)
{
    KRModel model({}, center, loop);
    int builds = 0, teardowns = 0;
    useMonitoringHooks(
        model, [&](Error*) { return ++builds, true; }, [&] { ++teardowns; });
    model.startLiveMonitoring();
    model.startLiveMonitoring();
    model.startLiveMonitoring();
    EXPECT_EQ(builds, 0);
    EXPECT_TRUE(model.isLiveMonitoringScheduled());
    loop.advance(0.01);
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(model.isLiveMonitoringScheduled());
    loop.advance(10);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(teardowns, 0);

    model.startLiveMonitoring();
    model.stopLiveMonitoring();
    EXPECT_EQ(teardowns, 1);
    loop.advance(5);
    EXPECT_EQ(builds, 1) << "a stop cancels the pending build";
}

// A monitoring graph that cannot be built is reported once, with the reason, and not
// tried again by itself; the next request tries again, and a failure after a success is
// reported again.
TEST_F(KRTransportMonitoringTest, AFailedMonitoringBuildIsReportedOnceAndNeverRetried)
{
    KRModel model({}, center, loop);
    std::vector<std::string> shown;
    UserInterfaceHooks::installed().errorShown = [&](const Error& error) { shown.push_back(error.description); };
    int builds = 0;
    bool fails = true;
    useMonitoringHooks(
        model,
        [&](Error* why) {
            ++builds;
            if (fails)
                *why = Error::cocoa(-1, "the radio refused");
            return !fails;
        },
        [] {});
    model.startLiveMonitoring();
    loop.advance(10);
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(model.isLiveMonitoringScheduled()) << "nothing retried";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("the radio refused"), std::string::npos) << shown[0];
    model.startLiveMonitoring(); // an edit of the session
    loop.advance(1);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(shown.size(), 1u) << "the same failure is not shown again";
    fails = false;
    model.startLiveMonitoring();
    loop.advance(1);
    fails = true;
    model.startLiveMonitoring();
    loop.advance(1);
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(shown.size(), 2u);
    UserInterfaceHooks::installed() = UserInterfaceHooks {};
}

TEST_F(KRTransportMonitoringTest, MakingASessionCurrentPostsThreeNotificationsAndStoresItsFolder)
{
    KRModel model({}, center, loop);
    int builds = 0, teardowns = 0;
    useMonitoringHooks(
        model, [&](Error*) { return ++builds, true; }, [&] { ++teardowns; });
    std::vector<std::string> heard;
    center.addObserver("", &model, [&](const Notification& n) { heard.push_back(n.name); });

    const fs::path folder = TestSupport::home() / "My Song.vtpr";
    auto session = sessionIn(folder);
    model.setCurrentSession(session);
    EXPECT_EQ(model.currentSession(), session);
    EXPECT_EQ(heard,
        (std::vector<std::string> { KRModelCurrentSessionDidChangeNotification,
            KRModelCurrentPositionDidChangeNotification, KRModelSetCurrentPositionNotification }))
        << "synchronous, in this order, before any coalesced post";
    EXPECT_EQ(model.currentPosition(), 0.0);
    const std::string stored = UserDefaults::standard().stringForKey(KRLastSessionURLDefault);
    EXPECT_TRUE(stored.starts_with("file:///")) << stored;
    EXPECT_EQ(FileURL::pathFromString(stored), folder);
    EXPECT_EQ(teardowns, 1);
    EXPECT_TRUE(model.isLiveMonitoringScheduled());

    EXPECT_EQ(builds, 0);
    loop.drain();
    EXPECT_EQ(heard.back(), KRSoundTrackDidAppearNotification) << "the bus hint is set through its setter";
    loop.advance(0.01);
    EXPECT_EQ(builds, 1);

    // The same session again: nothing changes, monitoring is built again.
    heard.clear();
    model.setCurrentSession(session);
    EXPECT_TRUE(model.isLiveMonitoringScheduled());
    loop.advance(0.01);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(teardowns, 2);
    EXPECT_EQ(builds, 2);

    // None: the stored folder goes, the three posts are still made.
    model.setCurrentSession(nullptr);
    EXPECT_FALSE(model.currentSession());
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_TRUE(UserDefaults::standard().object(KRLastSessionURLDefault).isNull());
    EXPECT_EQ(teardowns, 3);
}
