/*
 * Drives KRVNLoopHandler as a user would: loop folders with a hand-written Info.plist and real WAV
 * slices are built on disk, packed with tar, opened through handleOpenURL or openVNLoopAtURL, and
 * the repeat question the handler asks is answered through recorded UserInterfaceHooks callbacks.
 * The fixture records every error, progress text, message and question, so each test checks what
 * the user was shown as well as the session's tracks and the stored kit read back with jq. Work
 * that answers schedule runs on the fake main run loop, so answer must run before any result is
 * checked.
 */
#include "KRVNLoopHandler.h"

#include "FileURL.h"
#include "KRAudioFileOpener.h"
#include "KRMusicSegment.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "SegmentFixtures.h"
#include "SessionFixtures.h"
#include "UserInterfaceHooks.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// One slice of a loop: the file name written to Info.plist as it stands, and its position in
// seconds at the loop's tempo.
struct SliceSpec {
    std::string file;
    double position;
};

class KRVNLoopHandlerTest : public ::testing::Test {
protected:
    // Resets the shared main loop and gives it a fake clock before anything is scheduled, then
    // points each hook at the recorders below; the session is made current so imports add their
    // tracks to it, and slice.wav (0.1 s of tone at 44100 Hz, 4410 frames) is the audio each slice
    // copies.
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
        UserInterfaceHooks& hooks = UserInterfaceHooks::installed();
        hooks.errorShown = [this](const Error& error) { errors.push_back(error.description); };
        hooks.progressShown = [this](int, const std::string& text) { progress.push_back(text); };
        hooks.progressHidden = [this](int) { progress.push_back("hidden"); };
        hooks.messageShown
            = [this](const std::string&, const std::string& text, const std::string&) { messages.push_back(text); };
        hooks.textRequested = [this](const std::string& title, const std::string& message, const std::string& cancel,
                                  const std::string& confirm, UserInterfaceHooks::TextAnswer answer) {
            // The four texts are joined with " / " so one comparison checks the whole question;
            // the answer callback is kept for answer() to call later.
            questions.push_back({ title + " / " + message + " / " + cancel + " / " + confirm, std::move(answer) });
        };
        session = manager.createSessionWithSampleRate(44100, 16);
        models.model.setCurrentSession(session);
        SegmentFixtures::ffmpeg("-f lavfi -i sine=frequency=440:duration=0.1 -ar 44100 '"
            + (TestSupport::home() / "slice.wav").string() + "'");
    }
    void TearDown() override
    {
        // The hooks are replaced because their lambdas capture this; left installed, a later call
        // would reach a destroyed fixture.
        models.model.setCurrentSession(nullptr);
        UserInterfaceHooks::installed() = UserInterfaceHooks();
        loop.resetForTesting();
    }

    // A folder "vnloop" inside `root` with the slices (real WAV files) and Info.plist.
    static fs::path makeLoopFolder(
        const fs::path& root, const std::vector<SliceSpec>& slices, double tempo = 120, int measures = 2)
    {
        const fs::path folder = root / "vnloop";
        fs::create_directories(folder);
        std::string audio;
        for (const SliceSpec& slice : slices) {
            // std::to_string writes six decimals, so a position of 0.26 appears in the plist as
            // 0.260000.
            audio += "<dict><key>position</key><real>" + std::to_string(slice.position)
                + "</real><key>file</key><string>" + slice.file + "</string></dict>";
            // Only plain names get a real file, and a name already copied keeps its first file; a
            // name holding '/' goes into the plist unchanged so tests can name paths outside the
            // folder.
            if (slice.file.find('/') == std::string::npos && !fs::exists(folder / slice.file))
                fs::copy_file(TestSupport::home() / "slice.wav", folder / slice.file);
        }
        // Tempo and measures are written as given, negative or huge values included, so the
        // refusal tests can use them.
        std::ofstream(folder / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>audio</key><array>"
            << audio << "</array><key>tempo</key><real>" << tempo << "</real><key>measures</key><integer>" << measures
            << "</integer></dict></plist>\n";
        return folder;
    }

    // An archive made with GNU tar of a loop folder, at `archive`.
    static fs::path makeArchive(
        const fs::path& archive, const std::vector<SliceSpec>& slices, double tempo = 120, int measures = 2)
    {
        // The source tree is named after the archive, so archives made in one test never share a
        // folder.
        const fs::path root = TestSupport::home() / ("src-" + archive.filename().string());
        makeLoopFolder(root, slices, tempo, measures);
        // A failed tar is recorded as a failed expectation, but the path is still returned.
        EXPECT_EQ(
            TestSupport::run("tar --format=ustar -cf '" + archive.string() + "' -C '" + root.string() + "' vnloop"), 0);
        return archive;
    }

    // At tempo 120 these positions fall on beats 0, 1, 2 and 3, one beat apart.
    static std::vector<SliceSpec> fourSlices()
    {
        return { { "1.wav", 0.0 }, { "2.wav", 0.5 }, { "3.wav", 1.0 }, { "4.wav", 1.5 } };
    }

    // Answers the index-th question and runs the work it schedules, the unpacking in the
    // background included.
    void answer(size_t index, const std::string& text, bool confirmed = true)
    {
        // An ASSERT in a void helper only returns from it; importLoop checks HasFatalFailure to
        // notice.
        ASSERT_LT(index, questions.size());
        questions[index].answer(confirmed, text);
        // The first drain runs what the answer posts; the wait then lets the background unpacking
        // end, and the last drain runs whatever the end of the import posted.
        loop.drain();
        // 120 is the limit handed to runUntil; the import must have ended within it.
        ASSERT_TRUE(loop.runUntil([&] { return !handler.isImporting(); }, 120));
        loop.drain();
    }

    // Opens `archive` as a user does and answers the question it asks with `count`: a
    // failure names what went wrong (a refused open, an error shown).
    testing::AssertionResult importLoop(const fs::path& archive, const std::string& count)
    {
        // The archive arrives as a URL string, as an open from the system does, and the newest
        // question is taken to be the one this open asked.
        if (!handler.handleOpenURL(FileURL::absoluteString(archive)))
            return testing::AssertionFailure() << "the open of " << archive << " was refused";
        answer(questions.size() - 1, count);
        if (HasFatalFailure())
            return testing::AssertionFailure() << "the question was not answered";
        // Any error fails the import; only the first is reported.
        if (!errors.empty())
            return testing::AssertionFailure() << errors.front();
        return testing::AssertionSuccess();
    }

    std::shared_ptr<KRMusicSegment> musicSegment(size_t track, size_t index) const
    {
        // at() throws on a missing track or segment, and the cast gives null when the segment is
        // not a music segment.
        return std::dynamic_pointer_cast<KRMusicSegment>(session->tracks().at(track)->segments().at(index));
    }

    std::string jq(const std::string& filter, const fs::path& file) const
    {
        // jq -c prints compact JSON followed by a newline, which is why the expected strings end
        // in \n; the exit status is not checked.
        std::string out;
        TestSupport::run("jq -c '" + filter + "' '" + file.string() + "'", &out);
        return out;
    }

    struct Question {
        std::string texts;
        UserInterfaceHooks::TextAnswer answer;
    };

    // Members are built in declaration order: manager needs models.model and handler needs both,
    // so this order must be kept.
    MainRunLoop& loop = MainRunLoop::main();
    SessionFixtures::TestModel models;
    KRSessionManager manager { models.model };
    KRVNLoopHandler handler { models.model, manager };
    std::shared_ptr<KRSoundSession> session;
    // Questions stay in the order asked, so tests can answer them by index in any order.
    std::vector<Question> questions;
    std::vector<std::string> errors;
    std::vector<std::string> progress;
    std::vector<std::string> messages;
};

TEST_F(KRVNLoopHandlerTest, AnArchiveMadeWithGnuTarBecomesAKitAndARepeatedMusicTrack)
{
    const fs::path archive = makeArchive(TestSupport::home() / "Funk Groove.vnloop", fourSlices());
    // Three passes of the two-measure loop: at tempo 120 each lasts 8 beats, 4 s, so the segments
    // start at 0, 4 and 8.
    ASSERT_TRUE(importLoop(archive, "3"));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].texts, "Repeat / How many times do you want to repeat? / Cancel / Import");

    ASSERT_EQ(session->tracks().size(), 1u);
    const auto& track = session->tracks()[0];
    EXPECT_EQ(track->type(), KRTrackTypeMusic);
    ASSERT_EQ(track->segments().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The newest segment is in front: the copies come last.
        const auto segment = musicSegment(0, 2 - i);
        EXPECT_EQ(segment->range(), (VNTimeRange { 4.0 * double(i), 4.0 }));
        ASSERT_EQ(segment->notes()->noteCount(), 4u);
        // Each slice becomes one note: beat n, tick 0, one beat of 3840 ticks, note n + 1 taken
        // from the names 1.wav to 4.wav, velocity 127.
        for (uint8_t n = 0; n < 4; ++n)
            EXPECT_EQ(*segment->notes()->noteAtIndex(n), (VNNoteInfo { n, 0, 3840, uint8_t(n + 1), 127, 0 }));
    }

    // The space of "Funk Groove" becomes a hyphen in the stored folder's name, and the kit is
    // named after that folder.
    const fs::path stored = KRVNLoopHandler::storedLoopsFolder() / "Funk-Groove.vnloop";
    ASSERT_TRUE(fs::is_directory(stored));
    const fs::path kit = stored / "SoundKit.json";
    // The creation date is checked only for its shape: year to seconds, ending in Z.
    EXPECT_EQ(jq("[.SoundKitIdentifier, .Author, .Title, (.CreationDate | test(\"^....-..-..T..:..:..Z$\"))]", kit),
        "[\"Funk-Groove.vnloop\",\"Vornak Inc\",\"Drumlet Section\",true]\n");
    EXPECT_EQ(jq(".Loops[1]", kit),
        "{\"FileName\":\"2.wav\",\"Slices\":[{\"Length\":-1,\"Offset\":0,\"SliceIdentifier\":\"2\",\"Title\":\"\"}],"
        "\"Title\":\"\"}\n");
    EXPECT_EQ(jq(".Notes[3]", kit),
        "{\"BaseNote\":4,\"EndNote\":4,\"Gain\":127,\"IntroSlice\":\"4\",\"PlayMode\":\"Once\",\"ReleaseSlice\":\"\","
        "\"StartNote\":4,\"SustainSlice\":\"\"}\n");
    // Slices are stored unchanged: 0.1 s at 44100 Hz is 4410 frames.
    EXPECT_EQ(SegmentFixtures::probe(stored / "3.wav").frames, 4410);

    ASSERT_TRUE(track->input());
    const auto instrument = models.model.effectForName(*track->input());
    ASSERT_TRUE(instrument);
    EXPECT_EQ(instrument->plugin->name(), "drumlet_instrument");
    EXPECT_EQ(models.parameters(*track->input()).at("SoundKit").stringValue(), "Funk-Groove.vnloop");

    EXPECT_TRUE(fs::exists(archive)) << "the user's archive stays";
    EXPECT_EQ(jq("[.[0].Type, (.[0].Segments | length)]", session->url() / "Tracks.json"), "[\"Music\",3]\n")
        << "the session was saved";
    // The saved segment, read by midicsv: notes 1 to 4 one beat apart (3840 ticks per beat).
    std::string csv;
    TestSupport::run("midicsv '" + musicSegment(0, 2)->url().string() + "' | grep Note_on_c | cut -d, -f2,5,6", &csv);
    EXPECT_EQ(csv, " 0, 1, 127\n 3840, 2, 127\n 7680, 3, 127\n 11520, 4, 127\n");
}

// What the loop does not name never leaves the archive: not a file beside the slices, a
// folder, or thousands of entries. The unpacking runs in the background with its progress.
TEST_F(KRVNLoopHandlerTest, OnlyTheFilesTheLoopUsesAreUnpackedInTheBackground)
{
    // The loop names only 1.wav and 2.wav; a 100,000-byte file and 3000 empty files in a subfolder
    // sit beside them in the archive.
    const fs::path root = TestSupport::home() / "src-extra";
    const fs::path folder = makeLoopFolder(root, { { "1.wav", 0.0 }, { "2.wav", 1.0 } });
    std::ofstream(folder / "unused.bin") << std::string(100000, 'u');
    fs::create_directories(folder / "junk");
    for (int i = 0; i < 3000; ++i)
        std::ofstream(folder / "junk" / std::to_string(i));
    const fs::path archive = TestSupport::home() / "extra.vnloop";
    ASSERT_EQ(
        TestSupport::run("tar --format=ustar -cf '" + archive.string() + "' -C '" + root.string() + "' vnloop"), 0);

    ASSERT_TRUE(importLoop(archive, "1"));
    ASSERT_EQ(session->tracks().size(), 1u);
    std::vector<std::string> stored;
    for (const auto& entry : fs::recursive_directory_iterator(KRVNLoopHandler::storedLoopsFolder() / "extra.vnloop"))
        stored.push_back(entry.path().filename().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string> { "1.wav", "2.wav", "Info.plist", "SoundKit.json" }));
    // The first text recorded is the progress title shown while unpacking, and the last is its
    // hiding.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), "Importing Media...");
    EXPECT_EQ(progress.back(), "hidden");
}

TEST_F(KRVNLoopHandlerTest, NotesAndSegmentsFollowThePositionsTheTemposAndTheCount)
{
    // Each case stores a two-measure loop at tempo 120, sets the session's tempo, opens it and
    // answers count; notes are listed as {beat, tick, duration, note, velocity, 0} and length is a
    // segment's duration in seconds.
    struct Case {
        const char* label;
        std::vector<SliceSpec> slices;
        double sessionTempo;
        const char* count;
        std::vector<VNNoteInfo> notes;
        size_t segments;
        double length;
    };
    // Worked numbers: 0.26 s at 120 bpm is 0.52 beats or 1996.8 ticks, so the second note starts
    // at tick 1997 while the first lasts 1996; at session tempo 100 the loop's 8 beats last 8 ×
    // 0.6 s = 4.8 s; a lone slice at beat 1 runs the 7 beats left of 8.
    const std::vector<Case> cases = {
        { "a slice at 0.26 s", { { "1.wav", 0.0 }, { "2.wav", 0.26 } }, 120, "1",
            { { 0, 0, 1996, 1, 127, 0 }, { 0, 1997, 1996, 2, 127, 0 } }, 1, 4.0 },
        { "slice 130 plays note 2", { { "130.wav", 0.0 }, { "5.wav", 1.0 } }, 120, "1",
            { { 0, 0, 7680, 2, 127, 0 }, { 2, 0, 7680, 5, 127, 0 } }, 1, 4.0 },
        { "session at tempo 100", { { "1.wav", 0.0 }, { "2.wav", 0.5 } }, 100, "2",
            { { 0, 0, 3840, 1, 127, 0 }, { 1, 0, 3840, 2, 127, 0 } }, 2, 4.8 },
        { "a lone slice lasts to the loop's end", { { "1.wav", 0.5 } }, 120, "1", { { 1, 0, 7 * 3840, 1, 127, 0 } }, 1,
            4.0 },
        { "positions out of order give ordered notes", { { "1.wav", 1.0 }, { "2.wav", 0.0 } }, 120, "1",
            { { 0, 0, 0, 2, 127, 0 }, { 2, 0, 0, 1, 127, 0 } }, 1, 4.0 },
        { "a count of 0 gives one segment", { { "1.wav", 0.0 }, { "2.wav", 0.5 } }, 120, "0",
            { { 0, 0, 3840, 1, 127, 0 }, { 1, 0, 3840, 2, 127, 0 } }, 1, 4.0 },
        { "text that is no number counts 0", { { "1.wav", 0.0 }, { "2.wav", 0.5 } }, 120, "many",
            { { 0, 0, 3840, 1, 127, 0 }, { 1, 0, 3840, 2, 127, 0 } }, 1, 4.0 },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const fs::path root = TestSupport::home() / ("case-" + std::to_string(i));
        makeLoopFolder(root, c.slices);
        const std::string name = "case-" + std::to_string(i) + ".vnloop";
        // The kit is written and stored straight from the folder, without an archive, and the
        // stored folder is then opened, which asks the question answered below.
        ASSERT_TRUE(handler.createSoundKitJsonWithDataAtPath(root, name));
        ASSERT_TRUE(handler.saveKitAtDocDirectory(root, name));
        // Set before the open, so the segment's length follows the session's tempo, not the
        // loop's.
        session->setTempo(c.sessionTempo);
        ASSERT_TRUE(handler.openVNLoopAtURL(KRVNLoopHandler::storedLoopsFolder() / name));
        answer(questions.size() - 1, c.count);
        ASSERT_TRUE(errors.empty()) << errors.front();
        // Each case adds its own track, so the newest track is the last one.
        const size_t track = session->tracks().size() - 1;
        ASSERT_EQ(session->tracks()[track]->segments().size(), c.segments);
        // Index segments − 1 holds the first pass placed.
        const auto segment = musicSegment(track, c.segments - 1);
        EXPECT_NEAR(segment->range().duration, c.length, 1e-9);
        EXPECT_EQ(segment->notes()->notes(), c.notes);
    }
    // The kit keeps the slice's own number as its identifier; the mapping plays note 2.
    const fs::path kit = KRVNLoopHandler::storedLoopsFolder() / "case-1.vnloop" / "SoundKit.json";
    EXPECT_EQ(
        jq("[.Loops[0].Slices[0].SliceIdentifier, .Notes[0].IntroSlice, .Notes[0].StartNote, .Notes[0].EndNote]", kit),
        "[\"130\",\"130\",2,2]\n");
}

TEST_F(KRVNLoopHandlerTest, RepeatCountsOutOfRangeAreRefusedAndAddingCopiesPlacesThemEndToEnd)
{
    const fs::path archive = makeArchive(TestSupport::home() / "loop.vnloop", fourSlices());
    // -1 and 1001 are each refused with exactly one error, and no track is added.
    for (const char* count : { "-1", "1001" }) {
        SCOPED_TRACE(count);
        errors.clear();
        ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(archive)));
        answer(questions.size() - 1, count);
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_TRUE(session->tracks().empty());
    }
    ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(archive)));
    // false answers with the cancel button: nothing is imported and no kit is stored.
    answer(questions.size() - 1, "5", false);
    EXPECT_TRUE(session->tracks().empty()) << "cancel does nothing";
    EXPECT_FALSE(fs::exists(KRVNLoopHandler::storedLoopsFolder() / "loop.vnloop"));

    ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(archive)));
    answer(questions.size() - 1, "1");
    ASSERT_EQ(session->tracks().size(), 1u);
    const auto track = session->tracks()[0];
    const auto original = track->segments()[0];
    // Moving the segment to 1 s shows that copies follow its range, not the start of the timeline.
    original->setRange({ 1.0, 4.0 });

    // Adding copies asks the same question with an Add button; 0 adds nothing, while 2 places 4 s
    // copies at 5 and 9 s, the newest at index 0.
    handler.addLoopWithSelectedSegment(original, track);
    EXPECT_EQ(questions.back().texts, "Repeat / How many times do you want to repeat? / Cancel / Add");
    answer(questions.size() - 1, "0");
    EXPECT_EQ(track->segments().size(), 1u);
    handler.addLoopWithSelectedSegment(original, track);
    answer(questions.size() - 1, "2");
    ASSERT_EQ(track->segments().size(), 3u);
    EXPECT_EQ(track->segments()[1]->range(), (VNTimeRange { 5.0, 4.0 }));
    EXPECT_EQ(track->segments()[0]->range(), (VNTimeRange { 9.0, 4.0 }));
}

// A valid loop longer than a session holds (50,000 measures at 120 beats per minute is
// 100,000 s) is placed up to the session's end and cut there, and so are copies added
// after a segment: the saved session opens again, and the user is told.
TEST_F(KRVNLoopHandlerTest, ALoopLongerThanASessionStopsAtItsEndAndTheSessionReopens)
{
    constexpr double kDay = KRSoundSession::kMaxTimelineSeconds;
    const fs::path archive = makeArchive(TestSupport::home() / "Long.vnloop", fourSlices(), 120, 50000);
    ASSERT_TRUE(importLoop(archive, "3"));
    ASSERT_EQ(session->tracks().size(), 1u);
    const auto track = session->tracks()[0];
    ASSERT_EQ(track->segments().size(), 1u) << "no pass starts past the end";
    // The one pass starts at 0 and is cut to the length of the whole timeline.
    EXPECT_EQ(track->segments()[0]->range(), (VNTimeRange { 0, kDay }));
    ASSERT_EQ(messages.size(), 1u);
    // The message counts the passes placed against the passes asked for.
    EXPECT_NE(messages[0].find("1 of the 3"), std::string::npos) << messages[0];

    // Copies of a segment near the end: the second is cut at it, the rest left out.
    auto near = std::make_shared<KRMusicSegment>();
    // A 4 s segment 10 s before the end: the first copy ends 2 s before it, the second starts
    // there and keeps 2 s, and the other three would start at or past the end.
    near->setRange({ kDay - 10, 4 });
    track->addSegment(near);
    handler.addLoopWithSelectedSegment(near, track);
    answer(questions.size() - 1, "5");
    ASSERT_EQ(track->segments().size(), 4u);
    EXPECT_EQ(track->segments()[1]->range(), (VNTimeRange { kDay - 6, 4 }));
    EXPECT_EQ(track->segments()[0]->range(), (VNTimeRange { kDay - 2, 2 }));
    EXPECT_EQ(messages.size(), 2u);

    Error error;
    // Reopening from disk shows the cut ranges were saved and are accepted; the imported pass,
    // oldest, is now at index 3.
    auto reopened = manager.openSessionAtURL(session->url(), &error);
    ASSERT_TRUE(reopened) << error.description;
    ASSERT_EQ(reopened->tracks().size(), 1u);
    ASSERT_EQ(reopened->tracks()[0]->segments().size(), 4u);
    EXPECT_EQ(reopened->tracks()[0]->segments()[3]->range(), (VNTimeRange { 0, kDay }));
}

// Passes that meet the day's end are told as they fell: a last pass cut there is told
// though every pass asked for was placed (a loop of 30,000 s placed three times, two
// copies of a 4 s segment 11 s before the end), passes left out are told without a cut
// when the last one placed ends at the end exactly (a loop of 43,200 s asked for three
// times, three such copies 12 s before it), and copies that all end within it whole are
// not told.
TEST_F(KRVNLoopHandlerTest, PassesThatMeetTheEndOfTheDayAreToldAsTheyFell)
{
    constexpr double kDay = KRSoundSession::kMaxTimelineSeconds;
    struct Case {
        int measures; // a loop of so many measures (2 s each) imported, or with 0:
        double start; // copies added after a 4 s segment placed here on the first track
        const char* asked;
        size_t placed;
        VNTimeRange last;
        const char* told; // empty: nothing
        bool cut;
    };
    // The second case takes kDay as 86,400 s, since two 43,200 s passes fill it exactly. In the
    // first, 15,000 measures is 30,000 s, so passes start at 0, 30,000 and 60,000 and the third is
    // cut to kDay − 60,000. Copies after a segment at kDay − 11 land at kDay − 7 and kDay − 3, the
    // last cut to 3 s; from kDay − 12 they end at kDay exactly, so nothing is told unless a third
    // copy was asked for.
    const Case cases[] = {
        { 15000, 0, "3", 3, { 60000, kDay - 60000 }, "3 of the 3", true },
        { 21600, 0, "3", 2, { 43200, 43200 }, "2 of the 3", false },
        { 0, kDay - 11, "2", 2, { kDay - 3, 3 }, "2 of the 2", true },
        { 0, kDay - 12, "2", 2, { kDay - 4, 4 }, "", false },
        { 0, kDay - 12, "3", 2, { kDay - 4, 4 }, "2 of the 3", false },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.measures << " measures, copies after " << c.start << ", " << c.asked);
        messages.clear();
        std::shared_ptr<KRSoundTrack> track;
        size_t before = 0;
        if (c.measures) {
            const fs::path archive = makeArchive(
                TestSupport::home() / ("Day" + std::to_string(i) + ".vnloop"), fourSlices(), 120, c.measures);
            ASSERT_TRUE(importLoop(archive, c.asked));
            // An import adds a new track, so its segments are counted from zero.
            track = session->tracks().back();
        } else {
            // Copies go on the first track, made by the first case; before counts the segments
            // already there, the new one included.
            track = session->tracks().at(0);
            auto segment = std::make_shared<KRMusicSegment>();
            segment->setRange({ c.start, 4 });
            track->addSegment(segment);
            before = track->segments().size();
            handler.addLoopWithSelectedSegment(segment, track);
            answer(questions.size() - 1, c.asked);
        }
        ASSERT_EQ(track->segments().size() - before, c.placed);
        // segments()[0] is the newest pass, the one nearest the end.
        EXPECT_EQ(track->segments()[0]->range(), c.last);
        const std::string told = c.told;
        ASSERT_EQ(messages.size(), told.empty() ? 0u : 1u);
        if (!told.empty()) {
            EXPECT_NE(messages[0].find(told), std::string::npos) << messages[0];
            // The word "cut" appears only when the last pass placed was shortened.
            EXPECT_EQ(messages[0].find("cut") != std::string::npos, c.cut) << messages[0];
        }
    }
}

TEST_F(KRVNLoopHandlerTest, ImportsKeepTheNameTheirQuestionWasAskedWith)
{
    const fs::path first = makeArchive(TestSupport::home() / "First.vnloop", fourSlices());
    // A copy the system staged: removed once imported.
    const fs::path second = VNTemporaryFileURL().replace_filename("First.vnloop");
    fs::copy_file(first, second);
    const fs::path other = makeArchive(TestSupport::home() / "Other.vnloop", fourSlices());
    // Three questions are open at once; answering them in the order 1, 2, 0 shows that each import
    // keeps the name of the file its own question came from.
    ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(first)));
    ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(other)));
    ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(second)));
    answer(1, "1");
    answer(2, "1");
    answer(0, "1");
    ASSERT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(session->tracks().size(), 3u);
    std::vector<std::string> kits;
    for (const auto& track : session->tracks())
        kits.push_back(models.parameters(*track->input()).at("SoundKit").stringValue());
    // Tracks follow the order of the answers; the second First.vnloop stored becomes
    // First-2.vnloop, since the first already holds that name.
    EXPECT_EQ(kits, (std::vector<std::string> { "Other.vnloop", "First.vnloop", "First-2.vnloop" }));
    for (const std::string& kit : kits)
        EXPECT_EQ(jq(".SoundKitIdentifier", KRVNLoopHandler::storedLoopsFolder() / kit / "SoundKit.json"),
            "\"" + kit + "\"\n");
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second)) << "the system's own copy is removed after the import";
}

TEST_F(KRVNLoopHandlerTest, DamagedOrHostileArchivesAreRefusedAndLeaveNothingBehind)
{
    const fs::path home = TestSupport::home();
    const fs::path good = makeLoopFolder(home / "good", fourSlices());
    fs::copy_file(home / "slice.wav", home / "outside.wav");
    // tar runs from home so relative paths resolve there; its warnings are dropped, and a failing
    // tar fails an expectation named after the archive.
    auto tarOf = [&](const std::string& name, const std::string& arguments) {
        const fs::path archive = home / name;
        EXPECT_EQ(TestSupport::run("cd '" + home.string() + "' && tar --format=ustar -cf '" + archive.string() + "' "
                      + arguments + " 2>/dev/null"),
            0)
            << name;
        return archive;
    };
    // Slices named by a "file" value that leaves the folder, or by a link out of it.
    // Seen from the unpacking folder <home>/tmp/private/<folder>/vnloop, this is <home>/slice.wav.
    makeLoopFolder(home / "escape", { { "../../../../slice.wav", 0.0 } });
    makeLoopFolder(home / "link", { { "link.wav", 0.0 } });
    fs::remove(home / "link" / "vnloop" / "link.wav");
    fs::create_symlink(home / "outside.wav", home / "link" / "vnloop" / "link.wav");
    makeLoopFolder(home / "silent", { { "1.wav", 0.0 } });
    std::ofstream(home / "silent" / "vnloop" / "1.wav", std::ios::trunc) << "not audio";

    // dotdot renames an entry so it climbs out with ..; absolute keeps the full path of slice.wav
    // with -P; escape and link name slices outside the folder; silent holds a slice that is not
    // audio; nofolder has no vnloop folder.
    std::vector<fs::path> archives = {
        tarOf("dotdot.vnloop", "-C good --transform 's,^vnloop/1.wav,vnloop/../../x,' vnloop"),
        tarOf("absolute.vnloop", "-P '" + (home / "slice.wav").string() + "'"),
        tarOf("escape.vnloop", "-C escape vnloop"),
        tarOf("link.vnloop", "-C link vnloop"),
        tarOf("silent.vnloop", "-C silent vnloop"),
        tarOf("nofolder.vnloop", "-C good/vnloop Info.plist 1.wav"),
    };
    {
        std::string bytes = SessionFixtures::contents(archives[3]);
        // 700 bytes cut the archive past its first 512-byte header, so it ends inside its entries.
        std::ofstream(home / "truncated.vnloop", std::ios::binary).write(bytes.data(), 700);
        // 2048 bytes of one repeated value make no valid tar header.
        std::ofstream(home / "garbage.vnloop", std::ios::binary) << std::string(2048, '\x7f');
        archives.push_back(home / "truncated.vnloop");
        archives.push_back(home / "garbage.vnloop");
    }
    // Each archive is also offered as the system's own copy: a failed import keeps it too.
    for (const fs::path& archive : archives) {
        for (bool staged : { false, true }) {
            SCOPED_TRACE(archive.filename().string() + (staged ? " (staged copy)" : ""));
            fs::path offered = archive;
            if (staged) {
                offered = VNTemporaryFileURL().replace_filename(archive.filename());
                fs::copy_file(archive, offered);
            }
            errors.clear();
            // Taken before the import and compared after it to show nothing was written in home.
            const auto before = SessionFixtures::folderContents(home);
            ASSERT_TRUE(handler.handleOpenURL(FileURL::absoluteString(offered)));
            answer(questions.size() - 1, "1");
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_TRUE(session->tracks().empty());
            // The offered file stays even when it is a staged copy, unlike after a successful
            // import.
            EXPECT_TRUE(fs::exists(offered));
            EXPECT_EQ(SessionFixtures::folderContents(home), before) << "nothing written beside the archives";
            EXPECT_FALSE(fs::exists(VNPrivateTemporaryFolder() / "x")) << "where vnloop/../../x would land";
            std::error_code ec;
            // The stored folder may not exist yet; an error from is_empty counts as empty.
            EXPECT_TRUE(fs::is_empty(KRVNLoopHandler::storedLoopsFolder(), ec) || ec);
            size_t leftovers = 0;
            // Any directory left in the private temporary folder would be an unpacking folder that
            // was not removed.
            for (const auto& entry : fs::directory_iterator(VNPrivateTemporaryFolder()))
                leftovers += entry.is_directory();
            EXPECT_EQ(leftovers, 0u) << "the unpacking folder is removed";
            if (staged)
                fs::remove(offered);
        }
    }
}

TEST_F(KRVNLoopHandlerTest, ALoopWithoutAUsableTempoOrLengthIsRefused)
{
    struct Case {
        double tempo;
        int measures;
        bool usable;
    };
    // A negative tempo, a negative length and 1,000,000 measures are refused; a tempo of 0 is
    // accepted.
    for (const Case& c :
        { Case { -0.04, 2, false }, Case { 120, -1, false }, Case { 120, 1000000, false }, Case { 0, 2, true } }) {
        SCOPED_TRACE(std::to_string(c.tempo) + " " + std::to_string(c.measures));
        const fs::path root = TestSupport::home() / "tempo";
        // Removed so that each case starts from an empty folder.
        fs::remove_all(root);
        makeLoopFolder(root, fourSlices(), c.tempo, c.measures);
        Error error;
        EXPECT_EQ(handler.createSoundKitJsonWithDataAtPath(root, "t.vnloop", &error), c.usable) << error.description;
    }
    // A slice whose beat no note can hold is left out (here: 10^9 beats in).
    const fs::path root = TestSupport::home() / "far";
    makeLoopFolder(root, { { "1.wav", 0.0 }, { "2.wav", 5e8 } });
    ASSERT_TRUE(handler.createSoundKitJsonWithDataAtPath(root, "far.vnloop"));
    ASSERT_TRUE(handler.saveKitAtDocDirectory(root, "far.vnloop"));
    // The pass is placed without a question, so its track is the session's first.
    ASSERT_TRUE(handler.createTrackAndSegmentWithNumber(1, "far.vnloop"));
    EXPECT_EQ(musicSegment(0, 0)->notes()->noteCount(), 1u);
}

TEST_F(KRVNLoopHandlerTest, AStoredLoopNamingAFileOfAnotherFolderIsRefused)
{
    const fs::path stored = KRVNLoopHandler::storedLoopsFolder();
    makeLoopFolder(TestSupport::home() / "good", fourSlices());
    ASSERT_TRUE(handler.createSoundKitJsonWithDataAtPath(TestSupport::home() / "good", "good.vnloop"));
    ASSERT_TRUE(handler.saveKitAtDocDirectory(TestSupport::home() / "good", "good.vnloop"));
    // The loop names a slice in the good kit's stored folder through .., and is moved straight
    // into the stored folder without going through an archive.
    makeLoopFolder(TestSupport::home() / "evil", { { "../good.vnloop/1.wav", 0.0 } });
    fs::rename(TestSupport::home() / "evil" / "vnloop", stored / "evil.vnloop");

    ASSERT_TRUE(handler.openVNLoopAtURL(stored / "evil.vnloop"));
    answer(0, "1");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(session->tracks().empty());
    Error error;
    // evil-again was never made, so there is no Info.plist to read and the call fails.
    EXPECT_FALSE(handler.createSoundKitJsonWithDataAtPath(TestSupport::home() / "evil-again", "x", &error));
}

} // namespace
