/*
 * Tests the session manager end to end: creating a session folder, saving it as JSON files beside
 * WAV and MIDI files, and opening it again in the same model or a fresh one. The fixture builds a
 * rich session with stereo, mono and music tracks, buses, sends, inserts and automation. Tests
 * save, reopen and compare it, damage files by hand, remove or truncate segment files, block or
 * kill saves, and feed the model's setters values beyond their limits. An open may clamp values
 * and tell the user through UserInterfaceHooks, delivered when the fake run loop is drained; a
 * refused open or a failed save must leave the folder as it was.
 */
#include "KRSessionManager.h"

#include "KRAudioSegment.h"
#include "KRMusicSegment.h"
#include "KRSMFImporter.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRStoredValues.h"
#include "KRTrackFactory.h"
#include "KRUndo.h"
#include "Sandbox.h"
#include "SegmentFixtures.h"
#include "SessionFixtures.h"
#include "UndoManager.h"
#include "UserInterfaceHooks.h"
#include "Value.h"

#include <gtest/gtest.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using SessionFixtures::contents;
using SessionFixtures::folderContents;

namespace {

// Each test gets a fresh model and manager. The main run loop is shared by the whole process, so
// it is reset before and after each test and given a fake clock, so deferred work runs only when a
// test drains it.
class KRSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
    }
    void TearDown() override { loop.resetForTesting(); }

    // A rich session written to its folder and let go, as a closed session is: nothing of
    // it stays in memory or on the undo stack. Empty when it could not be written.
    fs::path closedRichSession()
    {
        std::shared_ptr<KRSoundSession> session = richSession();
        // An empty path tells the caller that the session could not be built or saved.
        if (!session || !manager.flushSession(*session))
            return {};
        // The folder is read before the session is let go. Clearing the undo stack then drops the
        // last references to its segments and their files.
        const fs::path folder = session->url();
        session.reset();
        models.model.undo().undoManager()->removeAllActions();
        return folder;
    }

    // A session with every kind of content the files carry; segment order front first:
    // stereo {B (shares A's file), A}, mono {one muted segment}, music {two segments}.
    std::shared_ptr<KRSoundSession> richSession()
    {
        // 44100 Hz and 16 bits: the format every track below is made for.
        auto session = manager.createSessionWithSampleRate(44100, 16);
        const fs::path folder = session->url();
        const KRTrackFactory factory(folder);
        auto stereo = factory.soundTrackWithContentsOfURL(
            SegmentFixtures::staircaseFile("stereo.wav", "pcm_s16le", 44100), 16, 44100);
        // A 22050 Hz mono file imported into the 44100 Hz session.
        auto mono = factory.soundTrackWithContentsOfURL(
            SegmentFixtures::staircaseFile("mono.wav", "pcm_s16le", 22050, 1), 16, 44100);
        EXPECT_TRUE(stereo && mono);
        if (!stereo || !mono)
            return nullptr;

        // The imported stereo track holds one segment. The second is cut from 0.25 s to 0.75 s of
        // it, placed at 2.0 s, and shares the first segment's file.
        auto first = std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[0]);
        auto second = KRAudioSegment::segmentWithSegment(*first, { 0.25, 0.5 });
        second->setRange({ 2.0, 0.5 });
        second->setFadeInInterval(0.125);
        second->setFadeOutInterval(0.0625);
        // addSegment puts the new segment first, so the trimmed copy is segments()[0] from here
        // on.
        stereo->addSegment(second);
        stereo->setTitleTrack("Guitar");
        stereo->setTitle("Guitar bus");
        stereo->setInput("mic");
        stereo->setRecordable(true);
        stereo->setOutput("output");
        stereo->setSends({ "bus1-2", "bus3-4" });
        stereo->setVolumeForSend(0.5f, "bus1-2");
        stereo->setVolumeForSend(0.3f, "bus3-4");
        // vornak_delay is one of the insert plug-ins of a new session's buses, as Buses.json shows
        // in the first test.
        stereo->setInserts({ "vornak_delay" });
        stereo->setAutomationParameterEnabled("volume", true);
        stereo->addAutomationMark({ 0.0f, 0.2f }, "volume");
        stereo->addAutomationMark({ 1.5f, 0.8f }, "volume");
        // Send automation is named after the bus it sends to.
        stereo->addAutomationMark({ 0.75f, 0.4f }, "volumeForSend:bus1-2");

        auto monoSegment = mono->segments()[0];
        monoSegment->setPhase(0.05);
        monoSegment->setFadeInInterval(0.1);
        monoSegment->setMuted(true);
        mono->setColor(KRColor { 0.2, 0.6, 0.9, 1.0 });
        mono->setLeftPan(-0.5f);
        mono->setVolume(0.7f);
        mono->setMuted(true);

        auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
        Value::Dictionary kit { { "SoundKit", "kit-1" } };
        // The instrument is added to the model, not the session. The music track names it as its
        // input, and the reopen test shows the effect made again from that input.
        models.model.addEffectWithPlugin(models.model.pluginForName("drumlet_instrument"), "inst-1", &kit);
        music->setInput("inst-1");
        music->setOutput("bus3-4");
        for (int i = 0; i < 2; ++i) {
            auto segment = std::make_shared<KRMusicSegment>();
            // Fields are beat, tick within the beat, length in ticks at 3840 a beat, pitch and
            // velocity: a one-beat note at beat 0 and a 960-tick note at beat 1.5.
            segment->notes()->addNote({ 0, 0, 3840, uint8_t(60 + i), 100, 0 });
            segment->notes()->addNote({ 1, 1920, 960, uint8_t(64 + i), 90, 0 });
            // Segment i sits at 4 × i seconds and lasts 4 s, so the two do not overlap.
            segment->setRange({ 4.0 * i, 4.0 });
            music->addSegment(segment);
        }
        session->addTrack(stereo);
        session->addTrack(mono);
        session->addTrack(music);
        session->buses()[0]->setAutomationParameterEnabled("leftPan", true);
        session->buses()[0]->addAutomationMark({ 3.0f, 0.25f }, "leftPan");
        // Effect settings live in the model, keyed by effect name, and a save writes them with the
        // session.
        models.model.setEffectParameters("vornak_delay", { { "Feedback", 0.6 } });
        session->setTitle("Rich");
        session->setAuthor("Someone");
        return session;
    }

    // The four JSON files a save writes, keyed by name, so two saves can be compared file for
    // file.
    static std::map<std::string, std::string> jsonFiles(const fs::path& folder)
    {
        std::map<std::string, std::string> files;
        for (const char* name : { "Session.json", "Buses.json", "Tracks.json", "Automation.json" })
            files[name] = contents(folder / name);
        return files;
    }

    static std::map<std::string, std::string> audioFiles(const fs::path& folder)
    {
        auto files = folderContents(folder);
        // Keeps only the .wav entries: the audio a later save must leave untouched.
        std::erase_if(files, [](const auto& entry) { return !entry.first.ends_with(".wav"); });
        return files;
    }

    static void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // manager is declared after models, so it is built on a model that already exists.
    MainRunLoop& loop = MainRunLoop::main();
    SessionFixtures::TestModel models;
    KRSessionManager manager { models.model };
};

TEST_F(KRSessionManagerTest, ANewSessionIsWrittenAtOnceWithItsTwoBuses)
{
    auto session = manager.createSessionWithSampleRate(48000, 24);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->url().parent_path(), Sandbox::autosavedInformation());
    EXPECT_NE(session->url().filename().string(), session->uuid()) << "the folder has a UUID of its own";
    const fs::path folder = session->url();

    std::string out;
    // jq lists each bus's title, volume, output, first insert, sends and pan. A new session has
    // REVERB at 0.25 and DELAY at 1, both to output, each with one insert of its own plug-in and
    // no sends.
    ASSERT_EQ(TestSupport::run("jq -c '[.[] | [.Title, .Volume, .Output, .Inserts[0].Name, "
                               ".Inserts[0].PluginName, .Sends, .Pan]]' '"
                      + (folder / "Buses.json").string() + "'",
                  &out),
        0);
    EXPECT_EQ(out,
        "[[\"REVERB\",0.25,\"output\",\"vornak_reverb\",\"vornak_reverb\",[],[0,0]],"
        "[\"DELAY\",1,\"output\",\"vornak_delay\",\"vornak_delay\",[],[0,0]]]\n");
    out.clear();
    TestSupport::run("jq -c '[length, (.|tostring)]' '" + (folder / "Tracks.json").string() + "'", &out);
    EXPECT_EQ(out, "[0,\"[]\"]\n");
    out.clear();
    // Automation.json lists each bus by its internal name, bus1-2 and bus3-4, with no parameters
    // yet.
    TestSupport::run("jq -c '[.[] | [.Bus, .Parameters]]' '" + (folder / "Automation.json").string() + "'", &out);
    EXPECT_EQ(out, "[[\"bus1-2\",[]],[\"bus3-4\",[]]]\n");
    out.clear();
    TestSupport::run("jq -c '[.SampleRate, .SampleFormat, .Tempo, .Quantization, .TimeSignature, .UUID]' '"
            + (folder / "Session.json").string() + "'",
        &out);
    // A new session is at 120 BPM with no quantization and a 4/4 signature, and stores its UUID.
    EXPECT_EQ(out, "[48000,24,120,0,{\"Beats\":4,\"Duration\":4},\"" + session->uuid() + "\"]\n");
    EXPECT_EQ(folderContents(folder).size(), 4u) << "nothing staged is left behind";
}

TEST_F(KRSessionManagerTest, ARichSessionSavedReopenedAndSavedAgainGivesTheSameFiles)
{
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    const std::string uuid = session->uuid();
    Error error;
    // The error's description is printed should the save fail.
    ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
    const auto firstJSON = jsonFiles(folder);
    const auto firstAudio = audioFiles(folder);
    // The stereo audio is stored as one file per channel and the trimmed segment shares them,
    // which makes three audio files in all.
    ASSERT_EQ(firstAudio.size(), 3u) << "two stereo channel files and one mono file";
    // Channel 1 of the front segment, the trimmed copy, for comparison after the reopen.
    const std::vector<int16_t> frontSamples = SegmentFixtures::channelSamples<int16_t>(
        *std::dynamic_pointer_cast<KRAudioSegment>(session->tracks()[0]->segments()[0]), 1);
    session.reset();
    models.model.undo().undoManager()->removeAllActions(); // it holds segments, and so their files

    // A fresh model, as after a restart.
    SessionFixtures::TestModel restarted;
    // A second model and manager stand for a restart, so nothing of the first model carries over.
    KRSessionManager reopening(restarted.model);
    KRUnavailableFiles unavailable;
    std::shared_ptr<KRSoundSession> reopened = reopening.openSessionAtURL(folder, &error, &unavailable);
    ASSERT_TRUE(reopened) << error.description;
    EXPECT_TRUE(unavailable.empty());
    EXPECT_FALSE(restarted.model.undo().undoManager()->canUndo()) << "opening registers no undo";
    // Work the open deferred to the run loop must register no undo either.
    loop.drain();
    EXPECT_FALSE(restarted.model.undo().undoManager()->canUndo());

    EXPECT_EQ(reopened->uuid(), uuid);
    EXPECT_EQ(reopened->title(), "Rich");
    ASSERT_EQ(reopened->tracks().size(), 3u);
    ASSERT_EQ(reopened->buses().size(), 2u);
    const auto& stereo = reopened->tracks()[0];
    const auto& mono = reopened->tracks()[1];
    const auto& music = reopened->tracks()[2];
    EXPECT_EQ(stereo->type(), KRTrackTypeStereo);
    EXPECT_EQ(mono->type(), KRTrackTypeMono);
    EXPECT_EQ(music->type(), KRTrackTypeMusic);
    ASSERT_EQ(stereo->segments().size(), 2u);
    EXPECT_EQ(stereo->segments()[0]->range(), (VNTimeRange { 2.0, 0.5 })) << "the front segment stays in front";
    EXPECT_EQ(stereo->segments()[0]->fadeInInterval(), 0.125);
    EXPECT_EQ(stereo->segments()[0]->fadeOutInterval(), 0.0625);
    EXPECT_EQ(
        SegmentFixtures::channelSamples<int16_t>(*std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[0]), 1),
        frontSamples);
    auto front = std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[0]);
    auto back = std::dynamic_pointer_cast<KRAudioSegment>(stereo->segments()[1]);
    EXPECT_EQ(front->channelMapFiles()[0], back->channelMapFiles()[0]) << "segments of one file share one mapping";
    EXPECT_EQ(stereo->title(), "Guitar bus");
    EXPECT_EQ(stereo->titleTrack(), "Guitar");
    EXPECT_TRUE(stereo->recordable());
    EXPECT_EQ(stereo->volumeForSend("bus1-2"), 0.5f);
    EXPECT_EQ(stereo->volumeForSend("bus3-4"), 0.3f);
    EXPECT_EQ(stereo->countOfAutomationMarks("volume"), 2u);
    EXPECT_TRUE(stereo->isAutomationParameterEnabled("volume"));
    EXPECT_EQ(stereo->countOfAutomationMarks("volumeForSend:bus1-2"), 1u);
    EXPECT_EQ(mono->segments()[0]->phase(), 0.05);
    EXPECT_TRUE(mono->segments()[0]->muted());
    ASSERT_TRUE(mono->color());
    // Color components come back within 1/255 of what was set, not exactly.
    EXPECT_NEAR(mono->color()->red, 0.2, 1.0 / 255);
    EXPECT_NEAR(mono->color()->green, 0.6, 1.0 / 255);
    EXPECT_NEAR(mono->color()->blue, 0.9, 1.0 / 255);
    EXPECT_EQ(mono->leftPan(), -0.5f);
    EXPECT_TRUE(mono->muted());
    ASSERT_EQ(music->segments().size(), 2u);
    EXPECT_EQ(music->segments()[0]->range().location, 4.0);
    EXPECT_EQ(std::dynamic_pointer_cast<KRMusicSegment>(music->segments()[0])->notes()->noteAtIndex(1)->note, 65);
    EXPECT_EQ(music->output(), "bus3-4");
    ASSERT_TRUE(restarted.model.effectForName("inst-1")) << "the instrument is made again from \"Input\"";
    EXPECT_EQ(restarted.parameters("inst-1").at("SoundKit").stringValue(), "kit-1");
    EXPECT_EQ(restarted.parameters("vornak_delay").at("Feedback").doubleValue(), 0.6);
    EXPECT_EQ(reopened->buses()[0]->countOfAutomationMarks("leftPan"), 1u);

    // A second save of the reopened session must write the same JSON byte for byte and leave the
    // audio files already there as they were.
    ASSERT_TRUE(reopening.flushSession(*reopened, &error)) << error.description;
    const auto secondJSON = jsonFiles(folder);
    for (const auto& [name, text] : firstJSON)
        EXPECT_EQ(secondJSON.at(name), text) << name;
    EXPECT_EQ(audioFiles(folder), firstAudio) << "audio files are never rewritten";
}

// A session just written or read holds no unsaved changes; every kind of edit a save
// writes makes one, until the next save.
TEST_F(KRSessionManagerTest, AnEditASaveWouldWriteIsUnsavedUntilTheSave)
{
    auto written = richSession();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->hasUnsavedChanges()) << "tracks added since the new session was written";
    ASSERT_TRUE(manager.flushSession(*written));
    EXPECT_FALSE(written->hasUnsavedChanges());
    auto session = manager.openSessionAtURL(written->url());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->hasUnsavedChanges());
    using Edit = std::function<void(KRSoundSession&)>;
    // Each edit reaches a different part that a save writes: session fields, track and bus mix,
    // solo, sends, segment placement and the track list.
    const std::pair<const char*, Edit> edits[] = {
        { "title", [](KRSoundSession& s) { s.setTitle("Renamed"); } },
        { "tempo", [](KRSoundSession& s) { s.setTempo(97); } },
        { "track volume", [](KRSoundSession& s) { s.tracks().front()->setVolume(0.3f); } },
        { "bus pan", [](KRSoundSession& s) { s.buses().front()->setLeftPan(-0.5f); } },
        { "solo", [](KRSoundSession& s) { s.tracks().back()->setSolo(true); } },
        { "send level", [](KRSoundSession& s) { s.tracks().front()->setVolumeForSend(0.2f, "bus1-2"); } },
        { "segment moved",
            [](KRSoundSession& s) {
                auto segment = s.tracks().front()->segments().front();
                // Moves the first track's front segment one second later, keeping its length.
                segment->setRange({ segment->range().location + 1, segment->range().duration });
            } },
        { "track removed", [](KRSoundSession& s) { s.removeTrack(s.tracks().back()); } },
    };
    // Edits run in turn on one session, each saved before the next, so every one starts from a
    // state with no unsaved changes.
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        edit(*session);
        EXPECT_TRUE(session->hasUnsavedChanges());
        ASSERT_TRUE(manager.flushSession(*session));
        EXPECT_FALSE(session->hasUnsavedChanges());
    }
}

TEST_F(KRSessionManagerTest, AHandWrittenFolderOpensWithMixedNumberTypesAndTheTitleFromTheBuses)
{
    const fs::path folder = Sandbox::documents() / "Old.vtpr";
    fs::create_directories(folder);
    // SampleRate is given as a string and SampleFormat as 16.0: numbers are read whatever JSON
    // type holds them. No UUID is given.
    writeFile(folder / "Session.json",
        R"({"SampleRate": "44100", "SampleFormat": 16.0, "Tempo": 97.3, "TimeSignature": {"Beats": 3, "Duration": 8},
                  "Title": "Old"})");
    // The track's title comes from its entry in Buses.json, matched by the Name T1, not from the
    // Title in Tracks.json. Recordable 1 counts as true.
    writeFile(folder / "Tracks.json",
        R"([{"Name": "T1", "titleTrack": "Keys", "Title": "ignored", "Recordable": 1, "Color": 16711935,
                   "Type": "Music", "Segments": []}])");
    writeFile(folder / "Buses.json",
        R"([{"Name": "bus1-2", "Title": "FX", "Volume": 1, "Pan": [0, 0], "Muted": true, "Solo": true},
                  {"Name": "T1", "Title": "Keys bus", "Volume": "0.5", "Pan": [-1, 1.0], "Sends": [{"Bus": "bus1-2", "Volume": 1}]}])");
    Error error;
    auto session = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(session) << error.description;
    EXPECT_EQ(session->sampleRate(), 44100u);
    EXPECT_EQ(session->sampleFormat(), 16);
    EXPECT_EQ(session->tempo(), 97.3) << "the tempo is read whole";
    EXPECT_EQ(session->timeSignature(), (KRTimeSignature { 3, 8 }));
    EXPECT_FALSE(session->uuid().empty()) << "a missing UUID gets a fresh one";
    const auto& track = session->tracks().at(0);
    EXPECT_EQ(track->title(), "Keys bus");
    EXPECT_TRUE(track->recordable());
    EXPECT_EQ(track->color(), (KRColor { 1.0, 0.0, 1.0, 1.0 }));
    EXPECT_EQ(track->volume(), 0.5f);
    // The send level of 1 is read from the track's entry in Buses.json.
    EXPECT_EQ(track->volumeForSend("bus1-2"), 1.0f);
    EXPECT_EQ(session->buses().at(0)->title(), "FX");
    EXPECT_TRUE(session->buses()[0]->muted());
    EXPECT_TRUE(session->buses()[0]->solo()) << "muted and soloed: both as saved";

    // The UUID given at the open is the one stored from now on.
    ASSERT_TRUE(manager.flushSession(*session, &error));
    // The UUID made at the open is written at the first save, together with a creation date.
    EXPECT_EQ(Value::readJSONFile(folder / "Session.json")->operator[]("UUID").stringValue(), session->uuid());
    EXPECT_FALSE(Value::readJSONFile(folder / "Session.json")->operator[]("CreationDate").stringValue().empty());
}

// A soloed bus that is also muted, and a tempo no single-precision number holds, come
// back from a save and a reopen as they were, and save again to the same bytes.
TEST_F(KRSessionManagerTest, SoloBesideMuteAndTheExactTempoComeBackAsSaved)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    // 20.000000000000004 is a double just above 20 that no float holds, so the tempo must be
    // stored and read as a double.
    session->setTempo(20.000000000000004);
    session->buses()[0]->setMuted(true);
    session->buses()[0]->setSolo(true);
    // Bus 0 is both muted and soloed, bus 1 only muted: each flag is stored apart from the other.
    session->buses()[1]->setMuted(true);
    auto mono = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    mono->setSolo(true);
    session->addTrack(mono);
    ASSERT_TRUE(manager.flushSession(*session));
    const auto first = folderContents(folder);
    session.reset();

    Error error;
    auto reopened = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(reopened) << error.description;
    EXPECT_EQ(reopened->tempo(), 20.000000000000004);
    EXPECT_TRUE(reopened->buses()[0]->muted() && reopened->buses()[0]->solo());
    EXPECT_TRUE(reopened->buses()[1]->muted() && !reopened->buses()[1]->solo());
    // The track's solo does not mute it.
    EXPECT_TRUE(reopened->tracks()[0]->solo() && !reopened->tracks()[0]->muted());
    ASSERT_TRUE(manager.flushSession(*reopened));
    // Reopened and saved again, every file in the folder matches byte for byte.
    EXPECT_EQ(folderContents(folder), first);
}

// Levels beyond what the mixer's controls give (1e30 plays and exports as full-scale
// noise, -5 inverted) open as the nearest level they give, each logged, and the user is
// told once; the next save writes what is played.
TEST_F(KRSessionManagerTest, LevelsBeyondTheControlsOpenWithinTheirRangeAndTheUserIsTold)
{
    const fs::path folder = Sandbox::documents() / "Loud.vtpr";
    fs::create_directories(folder);
    writeFile(folder / "Session.json", R"({"SampleRate": 44100, "SampleFormat": 16, "Tempo": 120, "Title": "Loud"})");
    writeFile(folder / "Tracks.json", R"([{"Name": "T1", "Type": "Mono", "Segments": []}])");
    writeFile(folder / "Buses.json",
        R"([{"Name": "bus1-2", "Volume": 1e30, "Pan": [0, 0]},
            {"Name": "bus3-4", "Volume": 0.5, "Pan": [0, 0]},
            {"Name": "T1", "Volume": -5, "Pan": [0, 0],
             "Sends": [{"Bus": "bus1-2", "Volume": 1e30}, {"Bus": "bus3-4", "Volume": -5}]}])");
    // Three marks: 1e30 and -5 must be brought within range, while 0.25 is kept.
    writeFile(folder / "Automation.json",
        R"([{"Bus": "T1", "Parameters": [{"Parameter": "volume", "Title": "Volume", "Enabled": true,
             "Marks": {"Timestamps": [0, 1, 2], "Values": [1e30, 0.25, -5]}}]}])");
    std::vector<std::string> messages;
    // Collects every message meant for the user instead of showing it.
    UserInterfaceHooks::installed().messageShown
        = [&](const std::string&, const std::string& text, const std::string&) { messages.push_back(text); };

    // Each clamped level is logged to stderr, which is captured to check the wording.
    testing::internal::CaptureStderr();
    Error error;
    auto session = manager.openSessionAtURL(folder, &error);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session) << error.description;
    // The message is posted to the run loop, so it arrives only when the loop is drained.
    loop.drain();
    // Restores the default hooks before any assertion can end the test early.
    UserInterfaceHooks::installed() = UserInterfaceHooks();
    const auto& track = session->tracks().at(0);
    EXPECT_EQ(session->buses()[0]->volume(), 1.0f);
    EXPECT_EQ(session->buses()[1]->volume(), 0.5f) << "a level within range stays";
    // -5 becomes 0 and 1e30 becomes 1, the ends of the level range.
    EXPECT_EQ(track->volume(), 0.0f);
    EXPECT_EQ(track->volumeForSend("bus1-2"), 1.0f);
    EXPECT_EQ(track->volumeForSend("bus3-4"), 0.0f);
    ASSERT_EQ(track->countOfAutomationMarks("volume"), 3u);
    const KRAutomationMark* marks = track->automationMarks("volume");
    EXPECT_EQ(marks[0].value, 1.0f);
    EXPECT_EQ(marks[1].value, 0.25f);
    EXPECT_EQ(marks[2].value, 0.0f);
    EXPECT_NE(log.find("the volume of bus1-2 is 1e+30"), std::string::npos) << log;
    EXPECT_NE(log.find("the send level of T1 to bus3-4 is -5"), std::string::npos) << log;
    ASSERT_EQ(messages.size(), 1u);
    // Six levels were clamped: bus1-2's volume, T1's volume, its two send levels, and two of its
    // three marks.
    EXPECT_NE(messages[0].find("6 levels"), std::string::npos) << messages[0];

    ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
    std::string out;
    TestSupport::run("jq -c '[.[] | [.Volume, [.Sends[].Volume]]]' '" + (folder / "Buses.json").string() + "'", &out);
    // The save writes the clamped levels; a bus with no sends lists none.
    EXPECT_EQ(out, "[[1,[]],[0.5,[]],[0,[1,0]]]\n");
}

// A tempo beyond what the controls give opens as the nearest they give, and one that is
// none (0, below 0, absent, not a number) as 120 BPM; the user is told of each.
TEST_F(KRSessionManagerTest, ATempoBeyondTheControlsOpensWithinThemAndNoneOpensAs120)
{
    struct Case {
        const char* tempo; // as the file gives it
        double opened;
        bool told;
    };
    // Tempos are held between 10 and 600 BPM, so 1000 opens as 600 and 5 as 10. Zero, -3, a string
    // and a missing Tempo key all open as 120.
    const Case cases[] = { { R"(, "Tempo": 97.5)", 97.5, false }, { R"(, "Tempo": 1000)", 600, true },
        { R"(, "Tempo": 5)", 10, true }, { R"(, "Tempo": 0)", 120, true }, { R"(, "Tempo": -3)", 120, true },
        { R"(, "Tempo": "fast")", 120, true }, { "", 120, true } };
    std::vector<std::string> messages;
    UserInterfaceHooks::installed().messageShown
        = [&](const std::string&, const std::string& text, const std::string&) { messages.push_back(text); };
    const fs::path folder = Sandbox::documents() / "Tempo.vtpr";
    fs::create_directories(folder);
    // No tracks and no buses, so only Session.json changes from case to case.
    writeFile(folder / "Tracks.json", "[]");
    writeFile(folder / "Buses.json", "[]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempo);
        messages.clear();
        // Each Tempo fragment starts with its comma, so the empty case leaves the key out
        // entirely.
        writeFile(folder / "Session.json", std::string(R"({"SampleRate": 44100, "SampleFormat": 16)") + c.tempo + "}");
        Error error;
        auto session = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(session) << error.description;
        loop.drain();
        EXPECT_EQ(session->tempo(), c.opened);
        ASSERT_EQ(messages.size(), c.told ? 1u : 0u);
        if (c.told) {
            // The message gives the tempo that was set as a whole number of BPM.
            EXPECT_NE(messages[0].find("it is set to " + std::to_string(int(c.opened)) + " BPM"), std::string::npos)
                << messages[0];
        }
    }

    // Two things brought within limits are one alert: alerts shown one after the other
    // open on top of each other, and the user would read only the last.
    messages.clear();
    writeFile(folder / "Session.json", R"({"SampleRate": 44100, "SampleFormat": 16, "Tempo": 0})");
    // A level out of range is added to the tempo of 0, so the one message must tell of both.
    writeFile(folder / "Buses.json", R"([{"Name": "bus1-2", "Volume": 1e30, "Pan": [0, 0]}])");
    Error error;
    ASSERT_TRUE(manager.openSessionAtURL(folder, &error)) << error.description;
    loop.drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("it is set to 120 BPM"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("1 level"), std::string::npos) << messages[0];
    UserInterfaceHooks::installed() = UserInterfaceHooks();
}

// The samples of a session's own files are held to the rule the import holds a file to
// (VNSampleRule): a float file with NaNs, infinities and 1e30, which the import refuses,
// opens with its segments playing those as silence, and the user is told once which
// files hold them and how many, each name whole on a line of its own; a file whose
// samples reach the bound and no further is not named. A 16-bit session's files hold
// sound only: their bytes are not read for it.
TEST_F(KRSessionManagerTest, CorruptSamplesPlayAsSilenceAndTheUserIsToldOnce)
{
    const fs::path folder = Sandbox::documents() / "Float.vtpr";
    // Builds a session folder whose one track holds a segment over each of these three float
    // files.
    SegmentFixtures::writeFloatSessionFolder(folder,
        { { "a.wav", SegmentFixtures::floatSamples(8000, 1000, 1000, 1000) },
            { "t0-s0-c0.wav", SegmentFixtures::floatSamples(4000, 0, 0, 1) },
            { "c.wav", SegmentFixtures::floatSamples(4000, 0, 0, 0, 1000, 1000) } });
    std::vector<std::string> messages;
    UserInterfaceHooks::installed().messageShown
        = [&](const std::string&, const std::string& text, const std::string&) { messages.push_back(text); };

    // Opened twice: first as written by hand, then as the save at the end of the first pass left
    // it, which must tell the user the same thing.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open ? "saved and opened again" : "as written by hand");
        messages.clear();
        Error error;
        auto session = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(session) << error.description;
        loop.drain();
        ASSERT_EQ(messages.size(), 1u);
        // Names are listed each on its own line after a newline, with counts in the singular or
        // plural.
        EXPECT_NE(messages[0].find("\na.wav (3000 samples)\nt0-s0-c0.wav (1 sample)"), std::string::npos)
            << messages[0];
        // c.wav reaches the bound and no further, so it is not named.
        EXPECT_EQ(messages[0].find("c.wav"), std::string::npos) << messages[0];
        const auto& segments = session->tracks().at(0)->segments();
        ASSERT_EQ(segments.size(), 3u);
        std::map<std::string, bool> silenced;
        for (const auto& segment : segments)
            for (const auto& file : std::dynamic_pointer_cast<KRAudioSegment>(segment)->channelMapFiles())
                silenced[file->URL().filename().string()] = file->holdsCorruptSamples();
        EXPECT_EQ(silenced,
            (std::map<std::string, bool> { { "a.wav", true }, { "t0-s0-c0.wav", true }, { "c.wav", false } }));
        ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
    }

    // Opened again as a rename opens it, after c.wav went: the user heard of its files at
    // the first open and hears nothing now; a.wav still plays its NaNs as silence.
    {
        messages.clear();
        fs::rename(folder / "c.wav", folder / "c.aside");
        Error error;
        // c.wav is now missing, so its segment is kept aside as unavailable while the other two
        // load.
        auto again = manager.openSessionAtURL(folder, &error, nullptr, true);
        ASSERT_TRUE(again) << error.description;
        loop.drain();
        EXPECT_EQ(messages, std::vector<std::string> {});
        ASSERT_EQ(again->tracks().at(0)->segments().size(), 2u);
        EXPECT_TRUE(std::dynamic_pointer_cast<KRAudioSegment>(again->tracks()[0]->segments()[0])
                        ->channelMapFiles()[0]
                        ->holdsCorruptSamples());
        EXPECT_EQ(again->tracks()[0]->unavailableSegments().size(), 1u);
        fs::rename(folder / "c.aside", folder / "c.wav");
    }

    // Trimmed copies of a.wav that overlap each other, or lie apart, and the whole of it:
    // each sample is counted once, not once a segment.
    {
        // Makes a segment entry whose byte range starts at the header size plus `first` samples of
        // 4 bytes and spans `count` samples.
        auto segment = [](const std::string& file, uint64_t first, uint64_t count) {
            return R"({"Range": {"Location": 0, "Duration": 0.01}, "Files": [{"FileName": ")" + file
                + R"(", "Range": {"Offset": )" + std::to_string(kKRWaveHeaderSize + first * sizeof(float))
                + R"(, "Length": )" + std::to_string(count * sizeof(float)) + "}}]}";
        };
        // Ranges 0 to 1500, 1200 to 2600 and 2800 to 3500 overlap or lie apart, and 0 to 8000
        // covers the whole file. The corrupt samples reported must still number 3000.
        writeFile(folder / "Tracks.json",
            R"([{"Name": "T1", "Type": "Mono", "Segments": [)" + segment("a.wav", 0, 1500) + ", "
                + segment("a.wav", 1200, 1400) + ", " + segment("a.wav", 2800, 700) + ", " + segment("a.wav", 0, 8000)
                + ", " + segment("c.wav", 0, 4000) + "]}]");
        messages.clear();
        Error error;
        auto trimmed = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(trimmed) << error.description;
        loop.drain();
        EXPECT_EQ(trimmed->tracks().at(0)->segments().size(), 5u);
        ASSERT_EQ(messages.size(), 1u);
        // Five segments load, but the file is named once with its own count.
        EXPECT_NE(messages[0].find("a.wav (3000 samples)"), std::string::npos) << messages[0];
    }

    // The import refuses the same file by the same rule.
    Error importError;
    // The import is given a 32-bit mono 44100 Hz format and refuses the file, giving the same
    // count.
    EXPECT_FALSE(KRAudioSegment::segmentWithContentsOfURL(
        folder / "a.wav", KRTrackFactory::streamFormatForSampleRate(44100, 32, 1), TestSupport::home(), &importError));
    EXPECT_NE(importError.description.find("3000 of its samples are ones no recording can hold"), std::string::npos)
        << importError.description;

    // The same bytes in a 16-bit session are samples like any other.
    writeFile(folder / "Session.json", R"({"SampleRate": 44100, "SampleFormat": 16, "Tempo": 120})");
    messages.clear();
    Error error;
    auto integer = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(integer) << error.description;
    loop.drain();
    UserInterfaceHooks::installed() = UserInterfaceHooks();
    EXPECT_TRUE(messages.empty());
    for (const auto& segment : integer->tracks().at(0)->segments())
        EXPECT_FALSE(std::dynamic_pointer_cast<KRAudioSegment>(segment)->channelMapFiles()[0]->holdsCorruptSamples());
}

// Every value a session file holds within limits is held to the very same limits by the
// model's setters, so whatever the model is given, a save writes and the next open reads
// back. Each setter gets, round after round, values beyond its limit either way (marks a
// 10^34 s away among them), NaN and the infinities, and a value within; after each round
// the session is saved and opened again, and holds what the setters made of them, each
// within its limit.
TEST_F(KRSessionManagerTest, WhateverTheSettersAreGivenASavedSessionOpensAgainWithIt)
{
    using namespace KRStoredValues;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Values beyond every limit in either direction, both infinities and NaN, a small negative, a
    // small and a large positive value, and 86399.5, half a second short of a day in seconds.
    const std::vector<double> wild { -1e34, 1e34, -kInf, kInf, kNaN, -1.5, 0.25, 1e6, 86399.5 };
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    using Read = std::vector<double>;
    struct Case {
        std::string what;
        std::function<void(KRSoundSession&, double)> set;
        std::function<Read(const KRSoundSession&)> read;
        std::vector<KRValueLimit> limits; // what each value read lies within
    };
    // The front segments of the mono and stereo tracks, looked up again on each call so each call
    // sees the session it is given.
    auto mono = [](const KRSoundSession& s) { return s.tracks().at(1)->segments().at(0); };
    auto stereo = [](const KRSoundSession& s) { return s.tracks().at(0)->segments().at(0); };
    // Flattens a parameter's marks into time, value, time, value and so on; that is why limits are
    // picked by index modulo their count below.
    auto marks = [](const KRSoundBus& bus, const std::string& parameter) {
        Read read;
        for (const KRAutomationMark& mark : bus.automationMarksCopy(parameter))
            read.insert(read.end(), { mark.time, mark.value });
        return read;
    };
    const std::vector<Case> cases {
        { "segment range",
            [&](KRSoundSession& s, double v) {
                mono(s)->setRange({ v, v });
            },
            [&](const KRSoundSession& s) {
                return Read { mono(s)->range().location, mono(s)->range().duration };
            },
            { kSegmentLocation, kSegmentDuration } },
        { "segment end",
            [&](KRSoundSession& s, double v) {
                // The segment is given 1000 s of length from wherever v places it, so its end
                // tests the day limit.
                stereo(s)->setRange({ v, 1000 });
            },
            [&](const KRSoundSession& s) { return Read { stereo(s)->range().end() }; }, { kSegmentEnd } },
        { "phase", [&](KRSoundSession& s, double v) { mono(s)->setPhase(v); },
            [&](const KRSoundSession& s) { return Read { mono(s)->phase() }; }, { kPhase } },
        { "fades", [&](KRSoundSession& s, double v) { mono(s)->setFadeInInterval(v), mono(s)->setFadeOutInterval(-v); },
            [&](const KRSoundSession& s) {
                return Read { mono(s)->fadeInInterval(), mono(s)->fadeOutInterval() };
            },
            { kFadeIn, kFadeOut } },
        { "marks added one by one",
            [](KRSoundSession& s, double v) {
                s.tracks()[0]->addAutomationMark({ float(v), float(v) }, "volume");
            },
            [&](const KRSoundSession& s) { return marks(*s.tracks()[0], "volume"); }, { kMarkTime, kMarkValue } },
        { "marks set at once",
            [](KRSoundSession& s, double v) {
                // Sets two marks with times v and -v in one call.
                s.buses()[0]->setAutomationMarks("leftPan", { { float(v), float(-v) }, { float(-v), float(v) } });
            },
            [&](const KRSoundSession& s) { return marks(*s.buses()[0], "leftPan"); }, { kMarkTime, kMarkValue } },
        { "a mark moved",
            [](KRSoundSession& s, double v) {
                // Moves mark 0 of the send automation that richSession added.
                s.tracks()[0]->setAutomationMarkAtIndex(0, { float(-v), float(v) }, "volumeForSend:bus1-2");
            },
            [&](const KRSoundSession& s) { return marks(*s.tracks()[0], "volumeForSend:bus1-2"); },
            { kMarkTime, kMarkValue } },
        { "volume and send level",
            [](KRSoundSession& s, double v) {
                // The send level gets the negation, so the two levels test opposite ends of the
                // range.
                s.tracks()[1]->setVolume(float(v));
                s.tracks()[0]->setVolumeForSend(float(-v), "bus1-2");
            },
            [](const KRSoundSession& s) {
                return Read { s.tracks()[1]->volume(), s.tracks()[0]->volumeForSend("bus1-2") };
            },
            { kLevel, kLevel } },
        { "pans",
            [](KRSoundSession& s, double v) {
                s.buses()[1]->setLeftPan(float(v));
                // The right pan gets the negation of the left.
                s.buses()[1]->setRightPan(float(-v));
            },
            [](const KRSoundSession& s) {
                return Read { s.buses()[1]->leftPan(), s.buses()[1]->rightPan() };
            },
            { kPan, kPan } },
        { "tempo", [](KRSoundSession& s, double v) { s.setTempo(v); },
            [](const KRSoundSession& s) { return Read { s.tempo() }; }, { kTempo } },
        { "quantization",
            [](KRSoundSession& s, double v) {
                // setQuantization takes a whole number, so the double is folded here. NaN and the
                // infinities give UINT32_MAX; any other value gives |v| clamped to 4e9 and
                // truncated, so 1e34 gives 4,000,000,000.
                s.setQuantization(std::isfinite(v) ? uint32_t(std::clamp(std::fabs(v), 0.0, 4e9)) : UINT32_MAX);
            },
            [](const KRSoundSession& s) { return Read { double(s.quantization()) }; }, { kQuantization } },
        { "time signature",
            [](KRSoundSession& s, double v) {
                // Beats come from |v| mod 70, which gives 0 to 69, some outside 1 to 64: 1e6 gives
                // 50, 86399.5 gives 19 and 0.25 gives 0, while non-finite values give 7. The
                // duration is 8 for positive v and 3 otherwise, NaN included.
                s.setTimeSignature({ std::isfinite(v) ? int32_t(std::fmod(std::fabs(v), 70)) : 7, v > 0 ? 8 : 3 });
            },
            [](const KRSoundSession& s) {
                return Read { double(s.timeSignature().beats), double(s.timeSignature().duration) };
            },
            { { "TimeSignature.Beats", 1, 64, "" }, { "TimeSignature.Duration", 1, 64, "" } } },
    };
    // Each round applies every setter, saves, reopens, and compares what the reopened session
    // holds with the live one.
    for (double value : wild) {
        SCOPED_TRACE(testing::Message() << "given " << value);
        for (const Case& c : cases)
            c.set(*session, value);
        Error error;
        ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
        auto reopened = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(reopened) << error.description;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Read held = c.read(*session);
            // Equal values after a save and an open mean the file kept exactly what the setters
            // made of their input.
            EXPECT_EQ(c.read(*reopened), held);
            for (size_t i = 0; i < held.size(); ++i)
                EXPECT_TRUE(c.limits[i % c.limits.size()].holds(held[i])) << held[i];
        }
    }

    // Counts and formats a file cannot hold are refused where they would be made.
    while (session->tracks().size() < kMaxTracks)
        ASSERT_TRUE(session->addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100)));
    // The session already holds kMaxTracks tracks, so one more is refused whether added or
    // inserted.
    EXPECT_FALSE(session->addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100)));
    EXPECT_FALSE(session->inserTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100), 0));
    Error error;
    ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
    auto full = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(full) << error.description;
    // A full session still saves and opens with every track.
    EXPECT_EQ(full->tracks().size(), kMaxTracks);
    // Rates of 1000 and 400000 Hz and formats of 12 and 0 bits are refused when a session is made;
    // stderr is captured only to keep the log quiet.
    for (auto [rate, bits] : { std::pair { 1000u, 16 }, { 400000u, 16 }, { 44100u, 12 }, { 44100u, 0 } }) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(manager.createSessionWithSampleRate(rate, bits)) << rate << " Hz, " << bits << " bits";
        testing::internal::GetCapturedStderr();
    }
}

// A tempo change moves the music segments kept aside for a lost file as it moves the
// others, within the day alike: one at 1,441 s slowed from 600 to 10 BPM would start past
// the day's end, and the next open would refuse the whole session.
TEST_F(KRSessionManagerTest, ATempoChangeKeepsSegmentsOfLostFilesWithinTheDay)
{
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    const auto& music = session->tracks().at(2)->segments();
    // Segment 0 sits at 1441 s and segment 1 at 1000 s, each lasting 1 s, at 600 BPM.
    music.at(0)->setRange({ 1441, 1 });
    music.at(1)->setRange({ 1000, 1 });
    session->setTempo(600);
    ASSERT_TRUE(manager.flushSession(*session));
    session.reset();
    models.model.undo().undoManager()->removeAllActions();
    // Reads the saved track list to find the file of the segment at 1441 s and remove it, so that
    // segment is kept aside at the next open.
    const Value tracks = *Value::readJSONFile(folder / "Tracks.json");
    for (const Value& entry : tracks[size_t(2)]["Segments"].array())
        if (entry["Range"]["Location"].doubleValue() == 1441)
            fs::remove(folder / entry["Files"][size_t(0)]["FileName"].stringValue());

    Error error;
    KRUnavailableFiles unavailable;
    auto opened = manager.openSessionAtURL(folder, &error, &unavailable);
    ASSERT_TRUE(opened) << error.description;
    ASSERT_EQ(opened->tracks().at(2)->unavailableSegments().size(), 1u);
    // The model's tempo change acts on its current session, so the session is made current only
    // for that call.
    models.model.setCurrentSession(opened);
    // Going from 600 to 10 BPM stretches times by 60: 1000 s becomes 60,000 s and 1 s becomes 60
    // s. 1441 s would become 86,460 s, past the 86,400 s of a day, so the kept entry is moved to
    // end at the day's end.
    models.model.setTempo(10);
    models.model.setCurrentSession(nullptr);
    ASSERT_TRUE(manager.flushSession(*opened, &error)) << error.description;

    auto reopened = manager.openSessionAtURL(folder, &error, &unavailable);
    ASSERT_TRUE(reopened) << error.description;
    EXPECT_DOUBLE_EQ(reopened->tempo(), 10);
    const auto& track = *reopened->tracks().at(2);
    ASSERT_EQ(track.segments().size(), 1u);
    EXPECT_NEAR(track.segments()[0]->range().location, 60000, 1e-6);
    EXPECT_NEAR(track.segments()[0]->range().duration, 60, 1e-9);
    ASSERT_EQ(track.unavailableSegments().size(), 1u);
    const Value& kept = track.unavailableSegments()[0].entry["Range"];
    EXPECT_EQ(kept["Duration"].doubleValue(), 60);
    EXPECT_EQ(kept["Location"].doubleValue() + kept["Duration"].doubleValue(), KRStoredValues::kDay)
        << "stops at the day's end, as a loaded segment does";
}

// A bus given an effect of its own keeps it across a restart: the instance is made again from
// the plug-in the file names, with its settings; an insert of an unknown or non-effect
// plug-in stays a name the graph skips.
TEST_F(KRSessionManagerTest, AnInsertMadeForOneBusIsMadeAgainWhenTheSessionReopens)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    models.model.setCurrentSession(session);
    // addBus adds a third bus after the session's two, which is why it is at index 2 after the
    // reopen.
    auto bus = models.model.addBus("Room");
    ASSERT_TRUE(bus);
    const auto reverb = models.model.pluginForName("vornak_reverb");
    const auto first = models.model.addInsertWithPlugin(reverb, bus);
    const auto second = models.model.addInsertWithPlugin(reverb, bus);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "vornak_reverb-" + bus->name());
    EXPECT_EQ(*second, *first + "-2") << "a taken name is numbered";
    EXPECT_FALSE(models.model.addInsertWithPlugin(models.model.pluginForName("drumlet_instrument"), bus))
        << "an instrument is no insert";
    EXPECT_EQ(bus->inserts(), (std::vector<std::string> { *first, *second }));
    // The setting belongs to the first instance only; the plug-in's own instance keeps its
    // default.
    models.model.setEffectParameters(*first, { { "Room", 0.125 } });
    Error error;
    ASSERT_TRUE(manager.flushSession(*session, &error)) << error.description;
    const fs::path folder = session->url();
    models.model.setCurrentSession(nullptr);
    session.reset();

    SessionFixtures::TestModel restarted;
    // A fresh model stands for a restart, so the instances must be made again from what the files
    // hold.
    KRSessionManager reopening(restarted.model);
    auto reopened = reopening.openSessionAtURL(folder, &error);
    ASSERT_TRUE(reopened) << error.description;
    ASSERT_EQ(reopened->buses().size(), 3u);
    EXPECT_EQ(reopened->buses()[2]->inserts(), (std::vector<std::string> { *first, *second }));
    ASSERT_TRUE(restarted.model.effectForName(*first));
    EXPECT_EQ(restarted.model.effectForName(*first)->plugin->name(), "vornak_reverb");
    EXPECT_EQ(restarted.parameters(*first).at("Room").doubleValue(), 0.125);
    EXPECT_EQ(restarted.parameters("vornak_reverb").at("Room").doubleValue(), 0.75) << "each instance its own";

    // Rewritten by hand with two inserts: an instrument plug-in and a plug-in the model does not
    // know.
    writeFile(folder / "Buses.json",
        R"([{"Name": "bus1-2", "Inserts": [{"Name": "kit-1", "PluginName": "drumlet_instrument"},
                                                  {"Name": "odd-1", "PluginName": "no such plug-in"}]}])");
    SessionFixtures::TestModel third;
    KRSessionManager again(third.model);
    auto hostile = again.openSessionAtURL(folder, &error);
    ASSERT_TRUE(hostile) << error.description;
    // Both names are kept on the bus, but no effect is made for either.
    EXPECT_EQ(hostile->buses()[0]->inserts(), (std::vector<std::string> { "kit-1", "odd-1" }));
    EXPECT_FALSE(third.model.effectForName("kit-1"));
    EXPECT_FALSE(third.model.effectForName("odd-1"));
}

TEST_F(KRSessionManagerTest, DamagedFilesFailTheOpenAndChangeNothingOnDisk)
{
    // Starts from a saved session that no object holds, so the open under test is the folder's
    // only reader.
    const fs::path folder = closedRichSession();
    ASSERT_FALSE(folder.empty());
    const auto good = folderContents(folder);
    // The file name of the stereo track's front segment's first file, which several cases replace.
    const std::string audioName = Value::readJSONFile(folder / "Tracks.json")
                                      ->
                                      operator[](size_t(0))["Segments"][size_t(0)]["Files"][size_t(0)]["FileName"]
                                      .stringValue();

    // The first field of that name in the file, whole, to replace by another.
    auto firstField = [&](const char* file, const std::string& name) {
        // Returns the text from a field's quoted name up to the next comma, newline or closing
        // brace: the name and its value as they first appear in the good file.
        const std::string& text = good.at(file);
        const size_t at = text.find("\"" + name + "\": ");
        return text.substr(at, text.find_first_of(",\n}", at) - at);
    };
    const std::string firstLength = firstField("Tracks.json", "Length");
    const std::string firstOffset = firstField("Tracks.json", "Offset");
    // One more than the track limit named in the error, each track empty of segments.
    std::string ninetySevenTracks = "[";
    for (int i = 0; i < 97; ++i)
        ninetySevenTracks += std::string(i ? "," : "") + R"({"Type": "Mono", "Segments": []})";
    ninetySevenTracks += "]";
    // Builds a damage that replaces the first occurrence of `what` with `with`. `what` must occur
    // in the text, since replace throws on the npos position find returns otherwise.
    auto replacing = [](std::string what, std::string with) {
        return [what, with](const std::string& text) {
            std::string changed = text;
            changed.replace(changed.find(what), what.size(), with);
            return changed;
        };
    };
    struct Case {
        const char* label;
        const char* file;
        std::function<std::string(const std::string&)> damage;
        const char* says = ""; // in the error, when set
    };
    // Each case damages one file only, and the error must contain `says` where a case sets it.
    const std::vector<Case> cases = {
        { "Session.json not JSON", "Session.json", [](const std::string&) { return std::string("<html>"); } },
        { "Session.json truncated", "Session.json",
            [](const std::string& text) { return text.substr(0, text.size() / 2); } },
        { "Session.json without a rate", "Session.json",
            [](const std::string&) { return std::string(R"({"SampleFormat": 16})"); } },
        { "Session.json with format 12", "Session.json",
            [](const std::string&) { return std::string(R"({"SampleRate": 44100, "SampleFormat": 12})"); } },
        { "Tracks.json truncated", "Tracks.json",
            [](const std::string& text) { return text.substr(0, text.size() / 2); } },
        { "Tracks.json an object", "Tracks.json", [](const std::string&) { return std::string("{}"); } },
        { "Buses.json not JSON", "Buses.json", [](const std::string&) { return std::string("not json"); } },
        { "Automation.json truncated", "Automation.json", [](const std::string& text) { return text.substr(0, 10); } },
        { "a file name leaving the folder", "Tracks.json", replacing("\"" + audioName + "\"", "\"../evil.wav\"") },
        { "a segment file that is one of the session's own files", "Tracks.json",
            [&](const std::string& text) {
                // A range that fits inside Buses.json, so only the name is wrong.
                return replacing(firstOffset, "\"Offset\": 0")(replacing(firstLength, "\"Length\": 2")(
                    replacing("\"" + audioName + "\"", "\"Buses.json\"")(text)));
            } },
        { "a file name that is a link out of the folder", "Tracks.json",
            replacing("\"" + audioName + "\"", "\"link.wav\"") },
        // Numbers that the engine or a render cannot hold, named in the error.
        { "Session.json nested deeply", "Session.json",
            [](const std::string&) { return std::string(50000, '[') + std::string(50000, ']'); }, "nested too deeply" },
        { "Session.json with 1e999", "Session.json", replacing("\"Quantization\": 0", "\"Quantization\": 1e999"),
            "number overflow" },
        { "a rate of 7 Hz", "Session.json", replacing(firstField("Session.json", "SampleRate"), "\"SampleRate\": 7"),
            "\"SampleRate\" is 7 Hz" },
        { "quantization 1e11", "Session.json", replacing("\"Quantization\": 0", "\"Quantization\": 1e11"),
            "\"Quantization\"" },
        { "a metre of 0/4", "Session.json", replacing("\"Beats\": 4", "\"Beats\": 0"), "\"TimeSignature.Beats\"" },
        { "a metre of 4/5", "Session.json", replacing("\"Duration\": 4", "\"Duration\": 5"),
            "\"TimeSignature.Duration\"" },
        { "97 tracks", "Tracks.json", [&](const std::string&) { return ninetySevenTracks; }, "at most 96" },
        { "a segment at 1e300 s", "Tracks.json",
            replacing(firstField("Tracks.json", "Location"), "\"Location\": 1e300"),
            "segment 1: \"Range.Location\" is 1e+300 s" },
        { "a segment of negative length", "Tracks.json",
            replacing(firstField("Tracks.json", "Duration"), "\"Duration\": -1"), "\"Range.Duration\"" },
        { "a segment ending past a day", "Tracks.json",
            replacing(firstField("Tracks.json", "Location"), "\"Location\": 86399.999"),
            "\"Range.Location + Range.Duration\"" },
        { "a fade of 1e300 s", "Tracks.json", replacing(firstField("Tracks.json", "FadeIn"), "\"FadeIn\": 1e300"),
            "\"FadeIn\"" },
        { "a mark at 1e30 s", "Automation.json", replacing("\"Timestamps\": [", "\"Timestamps\": [1e30, "),
            "\"Marks.Timestamps\"" },
    };
    // Settings the model holds now, other than the folder's: no refused open may apply its own.
    ASSERT_TRUE(models.model.setEffectParameters("vornak_delay", { { "Feedback", 0.1 } }));
    // The evil target exists, so a reader that followed the name would find it.
    writeFile(folder.parent_path() / "evil.wav", "RIFF");
    // A link to a whole copy of the audio outside: only the link itself is wrong.
    fs::copy_file(folder / audioName, folder.parent_path() / "outside.wav");
    fs::create_symlink(folder.parent_path() / "outside.wav", folder / "link.wav");
    // Each case writes its damage, snapshots the folder, and expects the open to fail with a
    // described error, the snapshot unchanged and the model's delay feedback still 0.1. The good
    // file is put back afterwards, so cases do not add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(folder / c.file, c.damage(good.at(c.file)));
        const auto damaged = folderContents(folder);
        Error error;
        EXPECT_FALSE(manager.openSessionAtURL(folder, &error));
        // Every refusal is reported with the same domain and code, whichever file was damaged.
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, -2);
        EXPECT_FALSE(error.description.empty());
        EXPECT_NE(error.description.find(c.says), std::string::npos) << error.description;
        EXPECT_EQ(folderContents(folder), damaged) << "a failed open writes nothing";
        EXPECT_EQ(models.parameters("vornak_delay").at("Feedback").doubleValue(), 0.1)
            << "nor sets an effect of the model";
        writeFile(folder / c.file, good.at(c.file));
    }
    // The file outside the folder was never written over.
    EXPECT_EQ(contents(folder.parent_path() / "evil.wav"), "RIFF");

    // Without Automation.json the session opens, without automation.
    fs::remove(folder / "Automation.json");
    Error error;
    auto opened = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(opened) << error.description;
    EXPECT_EQ(opened->tracks()[0]->countOfAutomationMarks("volume"), 0u);
    // Without Tracks.json it does not.
    opened.reset();
    fs::remove(folder / "Tracks.json");
    // Tracks.json is required: without it the open fails with a POSIX error, not the damage error
    // above.
    EXPECT_FALSE(manager.openSessionAtURL(folder, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
}

// A segment whose file is missing or cannot be read is never lost: it is kept aside,
// every save writes it back as it was, and it comes back whole once its file does.
TEST_F(KRSessionManagerTest, SegmentsOfLostOrUnreadableFilesAreKeptAndComeBackWithTheirFiles)
{
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    ASSERT_TRUE(manager.flushSession(*session));
    const Value tracks = *Value::readJSONFile(folder / "Tracks.json");
    // Reads the name of a segment's first file from the saved Tracks.json.
    auto fileOf = [&](size_t track, size_t segment) {
        return tracks[track]["Segments"][segment]["Files"][size_t(0)]["FileName"].stringValue();
    };
    // Music segment 1 will lose its file and music segment 0 will have its file truncated.
    const std::string stereoFile = fileOf(0, 0), monoFile = fileOf(1, 0), lostMidi = fileOf(2, 1),
                      badMidi = fileOf(2, 0);
    const std::vector<int16_t> monoSamples = SegmentFixtures::channelSamples<int16_t>(
        *std::dynamic_pointer_cast<KRAudioSegment>(session->tracks()[1]->segments()[0]), 0);
    session.reset();
    models.model.undo().undoManager()->removeAllActions();
    const auto saved = folderContents(folder);

    // The stereo file waits in the undo folder (a removal parked it); the mono file and
    // one MIDI file are gone, the other MIDI file is cut short.
    const fs::path undoFolder = KRUndo::UndoFolderPath();
    fs::create_directories(undoFolder);
    fs::rename(folder / stereoFile, undoFolder / stereoFile);
    fs::remove(folder / monoFile);
    fs::remove(folder / lostMidi);
    // 30 bytes are too few for the MIDI read to succeed, so that file is reported as unreadable
    // rather than missing.
    writeFile(folder / badMidi, saved.at(badMidi).substr(0, 30));

    {
        Error error;
        KRUnavailableFiles unavailable;
        auto opened = manager.openSessionAtURL(folder, &error, &unavailable);
        ASSERT_TRUE(opened) << error.description;
        EXPECT_EQ(unavailable.missing, (std::vector<std::string> { monoFile, lostMidi }));
        EXPECT_EQ(unavailable.unreadable, std::vector<std::string> { badMidi }) << "not reported as missing";
        // The message names every file, counted separately for each kind.
        const std::string message = unavailable.message(folder);
        for (const std::string& name : { monoFile, lostMidi, badMidi })
            EXPECT_NE(message.find(name), std::string::npos) << message;
        // Counted in English: "2 files", "1 file".
        EXPECT_NE(message.find("2 files of this session are missing"), std::string::npos) << message;
        EXPECT_NE(message.find("1 file of this session cannot be read"), std::string::npos) << message;
        EXPECT_TRUE(fs::exists(folder / stereoFile)) << "brought back from the undo folder";
        // Both stereo segments load, since their file came back from the undo folder.
        EXPECT_EQ(opened->tracks()[0]->segments().size(), 2u);
        EXPECT_EQ(opened->tracks()[1]->segments().size(), 0u);
        EXPECT_EQ(opened->tracks()[1]->unavailableSegments().size(), 1u);
        EXPECT_EQ(opened->tracks()[2]->segments().size(), 0u);
        EXPECT_EQ(opened->tracks()[2]->unavailableSegments().size(), 2u);

        // Saved (twice, as every take and quit does): the entries go back as they were read.
        opened->setGenre("Saved while files were missing");
        ASSERT_TRUE(manager.flushSession(*opened, &error)) << error.description;
        ASSERT_TRUE(manager.flushSession(*opened, &error)) << error.description;
        const Value rewritten = *Value::readJSONFile(folder / "Tracks.json");
        // The mono track's kept-aside entries are written back exactly as they were read.
        EXPECT_EQ(rewritten[size_t(1)]["Segments"], tracks[size_t(1)]["Segments"]);
        EXPECT_EQ(rewritten[size_t(2)]["Segments"].size(), 2u);
        EXPECT_EQ(contents(folder / badMidi), saved.at(badMidi).substr(0, 30)) << "a file it cannot read is left alone";
        // The static scan of the folder finds the same missing files without opening the session.
        EXPECT_EQ(KRSessionManager::unavailableSegmentFiles(folder).missing, unavailable.missing);
    }
    // Drops undo actions left by the open, which hold segments and so their files.
    models.model.undo().undoManager()->removeAllActions();

    // The files come back: so do their segments, sample for sample.
    writeFile(folder / monoFile, saved.at(monoFile));
    writeFile(folder / lostMidi, saved.at(lostMidi));
    writeFile(folder / badMidi, saved.at(badMidi));
    // With every file back, the scan finds nothing unavailable.
    EXPECT_TRUE(KRSessionManager::unavailableSegmentFiles(folder).empty());
    Error error;
    KRUnavailableFiles unavailable;
    auto restored = manager.openSessionAtURL(folder, &error, &unavailable);
    ASSERT_TRUE(restored) << error.description;
    EXPECT_TRUE(unavailable.empty());
    ASSERT_EQ(restored->tracks()[1]->segments().size(), 1u);
    EXPECT_TRUE(restored->tracks()[1]->unavailableSegments().empty());
    EXPECT_EQ(SegmentFixtures::channelSamples<int16_t>(
                  *std::dynamic_pointer_cast<KRAudioSegment>(restored->tracks()[1]->segments()[0]), 0),
        monoSamples);
    // The kept entry carried the segment's phase, which returns with it.
    EXPECT_DOUBLE_EQ(restored->tracks()[1]->segments()[0]->phase(), 0.05);
    EXPECT_EQ(restored->tracks()[2]->segments().size(), 2u);
}

// A WAV file shorter than the bytes a segment maps, or a byte count that is no whole
// number of samples, keeps that segment aside as unreadable; the rest opens.
TEST_F(KRSessionManagerTest, AByteRangeTheFileCannotHoldKeepsOnlyThatSegmentAside)
{
    const fs::path folder = closedRichSession();
    ASSERT_FALSE(folder.empty());
    const std::string good = contents(folder / "Tracks.json");
    // The first Length in Tracks.json belongs to the front stereo segment's first file.
    const size_t lengthAt = good.find("\"Length\": ");
    const std::string firstLength = good.substr(lengthAt, good.find_first_of(",\n}", lengthAt) - lengthAt);
    // 999,999,999 bytes is more than the file holds; 881 is odd, which is no whole number of
    // 16-bit samples.
    for (const char* length : { "\"Length\": 999999999", "\"Length\": 881" }) {
        SCOPED_TRACE(length);
        std::string damaged = good;
        damaged.replace(lengthAt, firstLength.size(), length);
        writeFile(folder / "Tracks.json", damaged);
        Error error;
        KRUnavailableFiles unavailable;
        auto opened = manager.openSessionAtURL(folder, &error, &unavailable);
        ASSERT_TRUE(opened) << error.description;
        EXPECT_TRUE(unavailable.missing.empty());
        EXPECT_EQ(unavailable.unreadable.size(), 1u);
        // The stereo track still holds both segments between its loaded list and its kept-aside
        // list.
        EXPECT_EQ(opened->tracks()[0]->segments().size() + opened->tracks()[0]->unavailableSegments().size(), 2u);
        EXPECT_EQ(opened->tracks()[0]->unavailableSegments().size(), 1u);

        // The front segment, kept aside, is written back in front: once its file is mended
        // it covers the segment it overlaps as it did.
        opened->setGenre("Saved with a segment kept aside");
        ASSERT_TRUE(manager.flushSession(*opened, &error)) << error.description;
        // Once saved, the stereo track's segment entries equal the damaged ones, in the same
        // order, the one kept aside included.
        EXPECT_EQ((*Value::readJSONFile(folder / "Tracks.json"))[size_t(0)]["Segments"],
            (*Value::fromJSON(damaged))[size_t(0)]["Segments"]);
    }
}

TEST_F(KRSessionManagerTest, ASaveMakesUpASegmentFileTheFolderLostFromItsMapping)
{
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    auto segment = std::dynamic_pointer_cast<KRAudioSegment>(session->tracks()[1]->segments()[0]);
    const fs::path file = segment->channelMapFiles()[0]->URL();
    const std::string bytes = contents(file);
    // The file is unlinked while the segment still has it mapped. The mapping keeps the bytes, and
    // the save writes them to a file of the same name in the folder.
    fs::remove(file);
    ASSERT_TRUE(manager.flushSession(*session));
    EXPECT_EQ(contents(folder / file.filename()), bytes);
}

TEST_F(KRSessionManagerTest, AFailedSaveChangesNothingAndSaysSo)
{
    std::shared_ptr<KRSoundSession> session = richSession();
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    ASSERT_TRUE(manager.flushSession(*session));
    const auto saved = folderContents(folder);
    // The name of the first music segment's file.
    const std::string midiFile
        = std::dynamic_pointer_cast<KRMusicSegment>(session->tracks()[2]->segments()[0])->url().filename().string();
    session->setTempo(90);
    session->tracks()[0]->setTitle("Changed");
    // Three changes a save would write: the tempo, a track title and a MIDI file's notes.
    std::dynamic_pointer_cast<KRMusicSegment>(session->tracks()[2]->segments()[0])->notes()->removeAllNotes();

    // Something in the way of the staged file: first of Tracks.json, then of a MIDI file.
    for (const std::string& blocked : { std::string("Tracks.json"), midiFile }) {
        SCOPED_TRACE(blocked);
        // A non-empty folder at the staged file's name, so the save cannot write or replace
        // anything there.
        const fs::path obstacle = folder / ("." + blocked + ".saving");
        fs::create_directories(obstacle / "inside");
        Error error;
        EXPECT_FALSE(manager.flushSession(*session, &error));
        EXPECT_FALSE(error.description.empty());
        // The obstacle is removed before the comparison, so the folder must match the last save
        // exactly.
        fs::remove_all(obstacle);
        EXPECT_EQ(folderContents(folder), saved) << "the previous save is whole, Files entries and MIDI files too";
    }
    // With nothing in the way the same edits save: Session.json changes with the tempo and the
    // MIDI file with its notes.
    ASSERT_TRUE(manager.flushSession(*session));
    EXPECT_NE(contents(folder / "Session.json"), saved.at("Session.json"));
    EXPECT_NE(contents(folder / midiFile), saved.at(midiFile));
}

// Runs in a child process: opens the folder, changes the session and saves it, killing
// itself with SIGKILL right after step `killAt` of the save. Exits 0 when the save ends first.
[[noreturn]] void saveInChildUntilKilled(const fs::path& folder, int killAt)
{
    // A model of its own in the child, opening the copy the parent made.
    SessionFixtures::TestModel models;
    KRSessionManager manager(models.model);
    auto session = manager.openSessionAtURL(folder);
    // Exit 2 for a failed open, apart from 1 for a failed save.
    if (!session)
        std::_Exit(2);
    // Edits that reach the session, a bus, a segment's notes and the track list, plus a new track
    // with a MIDI file of its own.
    session->setTempo(90);
    session->buses()[0]->setTitle("NEW");
    auto music = std::dynamic_pointer_cast<KRMusicSegment>(session->tracks()[0]->segments()[0]);
    music->notes()->addNote({ 2, 0, 100, 72, 100, 0 });
    auto added = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    auto segment = std::make_shared<KRMusicSegment>();
    segment->notes()->addNote({ 0, 0, 100, 40, 100, 0 });
    added->addSegment(segment);
    session->addTrack(added);
    int steps = 0;
    // Counts the save's steps and sends SIGKILL at step killAt, which leaves the process no chance
    // to clean up.
    manager.setSaveStepObserver([&](const std::string&) {
        if (++steps == killAt)
            ::raise(SIGKILL);
    });
    // _Exit leaves without running exit handlers or the test framework's teardown, which belong to
    // the parent.
    std::_Exit(manager.flushSession(*session) ? 0 : 1);
}

TEST_F(KRSessionManagerTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewSession)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    auto segment = std::make_shared<KRMusicSegment>();
    segment->notes()->addNote({ 0, 0, 3840, 60, 100, 0 });
    music->addSegment(segment);
    session->addTrack(music);
    ASSERT_TRUE(manager.flushSession(*session));
    const fs::path original = session->url();
    session.reset();
    models.model.undo().undoManager()->removeAllActions();

    // Set by the states the steps leave behind: the old one, the new one, or both.
    bool sawOld = false, sawNew = false;
    // A save of this session takes 14 steps: 6 files staged, the commit, 6 replaced, done.
    for (int step = 1; step <= 15; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        // Each step gets its own copy of the saved folder.
        const fs::path folder = TestSupport::home() / ("copy-" + std::to_string(step));
        fs::copy(original, folder);
        // What a kill inside the writing of a staged file or of the commit leaves.
        writeFile(folder / "..save-commit.deadbeef0001.tmp", "[");
        // Leftovers planted before the save, as a kill in the middle of a write would leave them;
        // the check below requires that none survives.
        writeFile(folder / "..Tracks.json.saving.deadbeef0002.tmp", "[");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            saveInChildUntilKilled(folder, step);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Step 15 is past the save's 14 steps, so the child is never killed and must finish the
        // save.
        if (step < 15)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child dies at every step";
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "and saves when nothing stops it";

        Error error;
        // The parent opens the copy. Tempo 90 marks the new state, and every other field must
        // agree with that state, never a mix of the two.
        auto opened = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(opened) << error.description;
        const bool isNew = opened->tempo() == 90.0;
        (isNew ? sawNew : sawOld) = true;
        EXPECT_EQ(opened->tracks().size(), isNew ? 2u : 1u);
        EXPECT_EQ(opened->buses()[0]->title(), isNew ? "NEW" : "REVERB");
        ASSERT_FALSE(opened->tracks()[0]->segments().empty());
        EXPECT_EQ(std::dynamic_pointer_cast<KRMusicSegment>(opened->tracks()[0]->segments()[0])->notes()->noteCount(),
            isNew ? 2u : 1u);
        // No dot-named file remains, neither a planted one nor one the killed save staged.
        for (const auto& [name, bytes] : folderContents(folder))
            EXPECT_FALSE(name.starts_with(".")) << name << " is left from the interrupted save";
    }
    // Both outcomes occur across the steps, so the kill points fall on both sides of the commit.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

TEST_F(KRSessionManagerTest, FolderNamesForTitlesAndTheSessionList)
{
    const fs::path documents = Sandbox::documents();
    // Here the space becomes a dash and the exclamation mark an underscore.
    EXPECT_EQ(manager.recommendedURLForTitle("My Song!"), documents / "My-Song_.vtpr");
    writeFile(documents / "My-Song_.vtpr", "a plain file counts as taken");
    EXPECT_EQ(manager.recommendedURLForTitle("My Song!"), documents / "My-Song_-2.vtpr");
    fs::create_directories(documents / "My-Song_-2.vtpr");
    EXPECT_EQ(manager.recommendedURLForTitle("My Song!"), documents / "My-Song_-3.vtpr");

    // A numbered name still counts for its title, and case is ignored. A folder elsewhere, another
    // name or an empty title do not count.
    EXPECT_TRUE(manager.isURLRecommendedForTitle(documents / "My-Song_-2.vtpr", "My Song!"));
    EXPECT_TRUE(manager.isURLRecommendedForTitle(documents / "MY-SONG_.vtpr", "my song!"));
    EXPECT_FALSE(manager.isURLRecommendedForTitle(documents / "sub" / "My-Song_.vtpr", "My Song!"));
    EXPECT_FALSE(manager.isURLRecommendedForTitle(documents / "Other.vtpr", "My Song!"));
    EXPECT_FALSE(manager.isURLRecommendedForTitle(documents / ".vtpr", ""));

    fs::create_directories(documents / "a.vtpr");
    fs::create_directories(documents / "B.VTPR");
    writeFile(documents / "c.vtpr", "");
    fs::create_directories(documents / "d.vtprx");
    // sessions() lists directories in documents whose extension is .vtpr in any case. Plain files
    // and other extensions are left out, the plain file My-Song_.vtpr among them.
    std::vector<fs::path> sessions = manager.sessions();
    // The order sessions() returns is not checked; once sorted, uppercase names come before
    // lowercase ones in byte order.
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions,
        (std::vector<fs::path> { documents / "B.VTPR", documents / "My-Song_-2.vtpr", documents / "a.vtpr" }));
}

TEST_F(KRSessionManagerTest, TheDefaultTrackTakesTheMicrophoneOnlyWhenNoTrackHasIt)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    models.model.setCurrentSession(session);
    // The first default track is mono, takes the microphone and is recordable. The second finds
    // the microphone taken and gets no input.
    ASSERT_TRUE(manager.addDefaultTrack());
    ASSERT_TRUE(manager.addDefaultTrack());
    ASSERT_EQ(session->tracks().size(), 2u);
    EXPECT_EQ(session->tracks()[0]->input(), "mic");
    EXPECT_TRUE(session->tracks()[0]->recordable());
    EXPECT_EQ(session->tracks()[0]->type(), KRTrackTypeMono);
    EXPECT_FALSE(session->tracks()[1]->input());
    EXPECT_FALSE(session->tracks()[1]->recordable());
    EXPECT_FALSE(manager.flushEffects(*session));
    // Detaches the session from the model before the fixture is torn down.
    models.model.setCurrentSession(nullptr);
}

} // namespace

// Automation files as large as a user's (100,000 marks of one parameter, about 1.4 MB)
// open in memory proportional to their size, and marks past the cap are refused with a
// message rather than running the open out of memory.
TEST_F(KRSessionManagerTest, AnAutomationOfManyMarksOpensInBoundedMemoryAndThePastTheCapIsRefused)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    // The internal name of the first bus, the key Automation.json uses.
    const std::string bus = session->buses()[0]->name();
    session.reset();
    std::vector<std::string> messages;
    UserInterfaceHooks::installed().messageShown
        = [&](const std::string&, const std::string& message, const std::string&) { messages.push_back(message); };

    // Exactly the cap, then one mark past it.
    for (const size_t count : { KRSoundBus::kMaxAutomationMarks, KRSoundBus::kMaxAutomationMarks + 1 }) {
        SCOPED_TRACE(count);
        std::string times, values;
        for (size_t i = 0; i < count; ++i) {
            // Written out of order: the reader sorts them.
            const size_t at = (i * 7919) % count;
            // Times in hundredths of a second; values are at mod 100, in hundredths.
            times += (i ? "," : "") + std::to_string(double(at) / 100.0);
            values += (i ? "," : "") + std::to_string(double(at % 100) / 100.0);
        }
        std::ofstream(folder / "Automation.json")
            << "[{\"Bus\":\"" << bus << "\",\"Parameters\":[{\"Parameter\":\"volume\",\"Title\":\"Volume\","
            << "\"Enabled\":1,\"Marks\":{\"Timestamps\":[" << times << "],\"Values\":[" << values << "]}}]}]";
        messages.clear();
#if __has_include(<sanitizer/allocator_interface.h>)
        // Bytes allocated before the open, read from the sanitizer's allocator when the build has
        // one.
        const size_t before = __sanitizer_get_current_allocated_bytes();
#endif
        Error error;
        auto opened = manager.openSessionAtURL(folder, &error);
        ASSERT_TRUE(opened) << error.description;
#if __has_include(<sanitizer/allocator_interface.h>)
        EXPECT_LT(__sanitizer_get_current_allocated_bytes() - before, size_t(100) << 20)
            << "the open holds no more than 100 MB";
#endif
        const auto& reverb = opened->buses()[0];
        // Past the cap the extra mark is dropped, leaving exactly the cap.
        ASSERT_EQ(reverb->countOfAutomationMarks("volume"), KRSoundBus::kMaxAutomationMarks);
        const KRAutomationMark* marks = reverb->automationMarks("volume");
        for (size_t i = 1; i < KRSoundBus::kMaxAutomationMarks; ++i)
            ASSERT_LT(marks[i - 1].time, marks[i].time) << "in time order, at " << i;
        EXPECT_FALSE(reverb->addAutomationMark({ -1.0f, 0.5f }, "volume")) << "a full parameter takes no more";
        loop.drain();
        // A message appears only when a mark was refused.
        EXPECT_EQ(messages.size(), count > KRSoundBus::kMaxAutomationMarks ? 1u : 0u);
    }
    UserInterfaceHooks::installed() = UserInterfaceHooks {};
}

// What a user makes survives save, reopen, import and a second save byte for byte:
// notes of one pitch that overlap keep their lengths, and sends added out of name order
// list their automation in the same order every time.
TEST_F(KRSessionManagerTest, OverlappingNotesAndSendsAddedOutOfOrderSurviveSavesByteForByte)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    const fs::path folder = session->url();
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    auto segment = std::make_shared<KRMusicSegment>();
    // C4 at beats 0-2 and 1-3, E4 held across both, C4 again right where the second ends;
    // D4 at beats 4-8 with another D4 inside it at 5-6, where an F4 ends too.
    for (const VNNoteInfo& note :
        { VNNoteInfo { 0, 0, 7680, 60, 100 }, VNNoteInfo { 1, 0, 7680, 60, 90 }, VNNoteInfo { 1, 1920, 11520, 64, 80 },
            VNNoteInfo { 3, 0, 960, 60, 70 }, VNNoteInfo { 4, 0, 15360, 62, 100 }, VNNoteInfo { 4, 1920, 5760, 65, 80 },
            VNNoteInfo { 5, 0, 3840, 62, 90 } })
        ASSERT_TRUE(segment->notes()->insertNote(note, VNDuplicates::Allowed));
    // The notes went in through insertNote with duplicates allowed, so the overlapping notes of
    // one pitch all stay.
    music->addSegment(segment);
    session->addTrack(music);
    auto mono = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    session->addTrack(mono);
    for (const auto& track : { music, mono }) {
        // The second call adds bus 0's send after bus 1's, against the order of their names.
        track->setSends({ session->buses()[1]->name() });
        track->setSends({ session->buses()[1]->name(), session->buses()[0]->name() });
        // One send has its automation enabled and the other gets a mark.
        track->setAutomationParameterEnabled(std::string(kKRSendParameterPrefix) + session->buses()[0]->name(), true);
        track->addAutomationMark({ 1.0f, 0.5f }, std::string(kKRSendParameterPrefix) + session->buses()[1]->name());
    }
    // A note-off names only its pitch: the D4s come back with their ends in start order
    // (4-6 and 5-8), the same starts and ends heard.
    std::vector<VNNoteInfo> made = segment->notes()->notes();
    made[4].duration = 7680;
    made[6].duration = 11520;
    ASSERT_TRUE(manager.flushSession(*session));
    const auto first = folderContents(folder);
    // The save gave the segment its file; that path is imported below.
    const fs::path midi = segment->url();
    session.reset();

    Error error;
    auto reopened = manager.openSessionAtURL(folder, &error);
    ASSERT_TRUE(reopened) << error.description;
    auto read = std::dynamic_pointer_cast<KRMusicSegment>(reopened->tracks()[0]->segments()[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notes()->notes(), made) << "every note keeps its start, and each pitch its ends";
    std::vector<std::shared_ptr<KRMusicSegment>> imported;
    ASSERT_TRUE(KRSMFImporter(midi).import(imported));
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0]->notes()->notes(), made) << "and so does an import of the segment's file";

    ASSERT_TRUE(manager.flushSession(*reopened));
    // Reopened and saved again, the whole folder is unchanged.
    EXPECT_EQ(folderContents(folder), first) << "a second save writes the same bytes";
}

// A note the file cannot count is refused where it is made; one moved there in place
// afterwards is cut, and the session still saves.
TEST_F(KRSessionManagerTest, ANoteBeyondWhatAFileHoldsIsRefusedAndNeverFailsASave)
{
    auto segment = std::make_shared<KRMusicSegment>();
    // Refused at beat 70000, and for a four-beat note starting at 69904 and ending at 69908, while
    // one beat at 69000 is taken.
    EXPECT_FALSE(segment->notes()->addNote({ 70000, 0, 3840, 60, 100 }));
    EXPECT_FALSE(segment->notes()->insertNote({ 69904, 0, 3840 * 4, 60, 100 }, VNDuplicates::Allowed));
    EXPECT_TRUE(segment->notes()->addNote({ 69000, 0, 3840, 60, 100 }));
    EXPECT_EQ(segment->notes()->noteCount(), 1u);
    EXPECT_EQ(segment->notes()->noteAtIndex(1), nullptr) << "an index past the notes reads nothing";
    // Removing at an index past the notes changes nothing.
    segment->notes()->removeNoteAtIndex(5);
    EXPECT_EQ(segment->notes()->noteCount(), 1u);

    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    music->addSegment(segment);
    session->addTrack(music);
    segment->notes()->noteAtIndex(0)->beat = 70000; // as an editor dragging it in place would
    // Tells the container its notes were changed in place, as an editor would after the drag.
    segment->notes()->notesDidChange();
    Error error;
    // The save must succeed despite the note that was moved.
    EXPECT_TRUE(manager.flushSession(*session, &error)) << error.description;
}

// A session folder named relative to the working folder opens like its absolute name.
TEST_F(KRSessionManagerTest, ASessionFolderGivenAsARelativePathOpens)
{
    auto session = manager.createSessionWithSampleRate(44100, 16);
    ASSERT_TRUE(session);
    auto mono = KRTrackFactory::factoryWithStorageURL(session->url())
                    .soundTrackWithContentsOfURL(
                        SegmentFixtures::staircaseFile("mono.wav", "pcm_s16le", 44100, 1), 16, 44100);
    ASSERT_TRUE(mono);
    session->addTrack(mono);
    ASSERT_TRUE(manager.flushSession(*session));
    const fs::path folder = session->url();
    session.reset();
    const fs::path working = fs::current_path();
    // The working folder becomes the session folder's parent, so the folder's bare name is a
    // relative path to it.
    fs::current_path(folder.parent_path());
    Error error;
    auto opened = manager.openSessionAtURL(folder.filename(), &error);
    // Restored before any assertion, since a failed ASSERT returns at once and would leave the
    // working folder changed for later tests.
    fs::current_path(working);
    ASSERT_TRUE(opened) << error.description;
    // The opened session's url is the absolute folder path, not the relative name it was opened
    // by.
    EXPECT_EQ(opened->url(), folder);
    ASSERT_EQ(opened->tracks().size(), 1u);
    EXPECT_EQ(opened->tracks()[0]->segments().size(), 1u);
}
