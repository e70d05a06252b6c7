/*
 * Tests dispatch of URLs by scheme in the URL handling center, and the audio file opener's imports
 * into the current session. The opener fixture installs user-interface hooks that turn each
 * progress, hide, error and message into a string in events. handleOpenURL's return says only
 * whether a URL was taken; the outcome comes later through those hooks, so each test runs the
 * fake-clock main loop until the last event is a message or an error. The tests then check the
 * alert text, the session's tracks, the .wav files in its folder, and whether the opened file
 * still exists.
 */
#include "KRAudioFileOpener.h"

#include "FileURL.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRURLHandlingCenter.h"
#include "SegmentFixtures.h"
#include "SessionFixtures.h"
#include "UserInterfaceHooks.h"
#include "VNDiskSpace.h"
#include "VNTemporaryFileURL.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Records every URL it is handed and answers with answer, so a test can check that the center
// returns the handler's own answer.
struct RecordingHandler : VNURLHandler {
    std::vector<std::string> opened;
    std::vector<std::string> fromDrumlet;
    bool answer = true;
    bool handleOpenURL(const std::string& url) override
    {
        opened.push_back(url);
        return answer;
    }
    bool handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName) override
    {
        // URL and archive name are joined into one string, so a single comparison checks both
        // arguments.
        fromDrumlet.push_back(url + " from " + archiveName);
        return answer;
    }
};

TEST(KRURLHandlingCenter, DispatchesByExactSchemeToTheFirstRegistration)
{
    KRURLHandlingCenter center;
    RecordingHandler first, second;
    EXPECT_TRUE(center.registerURLHandler("file", &first));
    EXPECT_FALSE(center.registerURLHandler("file", &second)) << "a taken scheme is refused";
    // One handler may hold several schemes.
    EXPECT_TRUE(center.registerURLHandler("t2-iaa", &second));

    EXPECT_TRUE(center.handleOpenURL("file:///tmp/a.wav"));
    // Goes by the URL's "file" scheme to the first handler, which records it in fromDrumlet.
    EXPECT_TRUE(center.handleOpenURLFromDrumlet("file:///tmp/stems/", "stems.zip"));
    EXPECT_FALSE(center.handleOpenURL("FILE:///tmp/a.wav")) << "schemes are compared case and all";
    EXPECT_FALSE(center.handleOpenURL("http://example.invalid/"));
    EXPECT_FALSE(center.handleOpenURL("/no/scheme"));
    EXPECT_EQ(first.opened, (std::vector<std::string> { "file:///tmp/a.wav" }));
    EXPECT_EQ(first.fromDrumlet, (std::vector<std::string> { "file:///tmp/stems/ from stems.zip" }));
    EXPECT_TRUE(second.opened.empty());

    first.answer = false;
    // The same scheme and handler as before now give false only because the handler answered
    // false.
    EXPECT_FALSE(center.handleOpenURL("file:///tmp/b.wav")) << "the handler's answer is returned";
}

TEST(KRURLHandlingCenter, AHandlerLeavesEveryRegistrationWhenUnregisteredOrGone)
{
    KRURLHandlingCenter center;
    RecordingHandler both;
    center.registerURLHandler("a", &both);
    center.registerURLHandler("b", &both);
    // One unregister frees both of the handler's schemes.
    center.unregisterURLHandler(&both);
    EXPECT_FALSE(center.handleOpenURL("a:x"));
    EXPECT_FALSE(center.handleOpenURL("b:x"));

    {
        // Registered and then destroyed at the end of this block without being unregistered.
        RecordingHandler shortLived;
        center.registerURLHandler("a", &shortLived);
        center.registerURLHandler("b", &shortLived);
    }
    EXPECT_FALSE(center.handleOpenURL("a:x")) << "a handler that went away is never called";
    RecordingHandler next;
    // Succeeds only if the destroyed handler's registration of "a" was dropped.
    EXPECT_TRUE(center.registerURLHandler("a", &next)) << "its schemes are free again";
}

class KRAudioFileOpenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
        UserInterfaceHooks& hooks = UserInterfaceHooks::installed();
        // Each hook call becomes a string that waitForOutcome and the expectations match on, e.g.
        // "progress Importing Media...".
        hooks.progressShown = [this](int, const std::string& text) { events.push_back("progress " + text); };
        hooks.progressHidden = [this](int) { events.push_back("hidden"); };
        hooks.errorShown = [this](const Error& error) { events.push_back("error " + error.description); };
        hooks.messageShown = [this](const std::string& title, const std::string& message, const std::string& button) {
            events.push_back("message " + title + " / " + message + " / " + button);
        };
        // A 44.1 kHz session, the rate the imported staircase files are checked against.
        session = manager.createSessionWithSampleRate(44100, 16);
        models.model.setCurrentSession(session);
    }
    void TearDown() override
    {
        models.model.setCurrentSession(nullptr);
        UserInterfaceHooks::installed() = UserInterfaceHooks();
        loop.resetForTesting();
    }

    // Runs the main loop until the import has shown its outcome.
    void waitForOutcome()
    {
        // Only the last event decides, so the progress and hidden entries that come before an
        // outcome never end the wait.
        ASSERT_TRUE(loop.runUntil([&] {
            return !events.empty() && (events.back().starts_with("message") || events.back().starts_with("error"));
        }));
    }

    // A copy of a file in the private temporary folder, as the shell's staging makes one.
    static fs::path stagedCopy(const fs::path& file)
    {
        fs::path copy = VNTemporaryFileURL();
        // The copy keeps the original's extension, e.g. ".wav".
        copy += file.extension();
        fs::copy_file(file, copy);
        return copy;
    }

    // Zero means no segment file was left in the session's folder.
    size_t wavFilesInSession() const { return SegmentFixtures::wavFilesIn(session->url()); }

    MainRunLoop& loop = MainRunLoop::main();
    SessionFixtures::TestModel models;
    KRSessionManager manager { models.model };
    // Declared after models and the manager, so all of them are built on the model that already
    // exists.
    KRAudioFileOpener opener { models.model };
    std::shared_ptr<KRSoundSession> session;
    std::vector<std::string> events;
};

TEST_F(KRAudioFileOpenerTest, AStagedCopyBecomesATrackAndIsRemovedWhileTheUsersFileStays)
{
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 4410);
    const fs::path staged = stagedCopy(user);
    // The staged copy is imported first, then the user's own file, so two tracks result.
    for (const fs::path& item : { staged, user }) {
        SCOPED_TRACE(item);
        events.clear();
        ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(item)));
        waitForOutcome();
        EXPECT_EQ(events,
            (std::vector<std::string> { "progress Importing Media...", "hidden",
                "message Import Complete / Opened file was successfully imported / OK" }));
        // True only for the user's file: it must still exist, while the staged copy must be gone.
        EXPECT_EQ(fs::exists(item), item == user) << "only the system's own copy is removed";
    }
    ASSERT_EQ(session->tracks().size(), 2u);
    const auto segment = std::dynamic_pointer_cast<KRAudioSegment>(session->tracks()[0]->segments().at(0));
    ASSERT_TRUE(segment);
    const fs::path file = segment->channelMapFiles().at(0)->URL();
    EXPECT_EQ(file.parent_path(), session->url());
    const SegmentFixtures::ProbedStream probed = SegmentFixtures::probe(file);
    // 4410 frames at 44100 Hz, 0.1 s, matching the staircase file written.
    EXPECT_EQ(probed.frames, 4410);
    EXPECT_EQ(probed.channels, 1);
    EXPECT_EQ(probed.sampleRate, 44100);
}

TEST_F(KRAudioFileOpenerTest, WhatGivesNoTrackIsKeptAndReportedAsAFailure)
{
    // A missing file and a non-file URL are refused at once: false, and no hook is called.
    EXPECT_FALSE(opener.handleOpenURL(FileURL::absoluteString(TestSupport::home() / "gone.wav")));
    EXPECT_FALSE(opener.handleOpenURL("http://example.invalid/a.wav"));
    EXPECT_TRUE(events.empty()) << "a refused URL shows nothing";

    for (const char* name : { "song.mid", "notes.txt", "broken.wav" }) {
        SCOPED_TRACE(name);
        // The same bytes under three names, so each extension's path meets content it cannot
        // import.
        std::ofstream(TestSupport::home() / name) << "MThd not really";
        const fs::path staged = stagedCopy(TestSupport::home() / name);
        events.clear();
        // Taken (true) here; the failure arrives only later as an error event.
        ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(staged)));
        waitForOutcome();
        EXPECT_TRUE(events.back().starts_with("error ")) << events.back();
        EXPECT_TRUE(fs::exists(staged)) << "a failed import keeps the file";
    }
    EXPECT_TRUE(session->tracks().empty());
    EXPECT_EQ(wavFilesInSession(), 0u);
}

// What the disk cannot hold, or a session, is refused before anything is written, and
// the alert names the file and says why.
TEST_F(KRAudioFileOpenerTest, AnImportTheDiskOrTheSessionCannotHoldIsRefusedUpFrontWithItsReason)
{
    // 8 KB whose header says 1 Hz, so 4,000 s: 353 MB at 44.1 kHz, on a disk with 300 MB free.
    const fs::path small = SegmentFixtures::handWrittenMonoWave(TestSupport::home() / "one-hertz.wav", 1, 8000);
    // 200 KB at 1 Hz, so 100,000 s: past the day a session holds, whatever the disk.
    const fs::path large = SegmentFixtures::handWrittenMonoWave(TestSupport::home() / "day-long.wav", 1, 200000);
    struct Case {
        fs::path file;
        uint64_t freeBytes;
        const char* why;
    };
    // 300 << 20 bytes is 300 MiB; 1 << 50 bytes is so large that the disk is never the reason for
    // the second case.
    const Case cases[] = {
        { small, uint64_t(300) << 20, "There is no room on the disk for" },
        { large, uint64_t(1) << 50, "longer than the 24 hours a session holds" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename());
        VNSetFreeBytesQuery([&](const fs::path&) { return std::optional<uint64_t>(c.freeBytes); });
        events.clear();
        ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(c.file)));
        waitForOutcome();
        // Restores the default free-space query once the outcome is in.
        VNSetFreeBytesQuery({});
        ASSERT_TRUE(events.back().starts_with("error ")) << events.back();
        // The alert names the file by its name alone.
        EXPECT_NE(events.back().find(c.file.filename().string()), std::string::npos) << events.back();
        EXPECT_NE(events.back().find(c.why), std::string::npos) << events.back();
        EXPECT_EQ(wavFilesInSession(), 0u) << "nothing was written";
        EXPECT_TRUE(session->tracks().empty());
    }
}

TEST_F(KRAudioFileOpenerTest, AStemFolderGivesOneTrackPerAudioFileAndIsRemoved)
{
    const fs::path folder = VNTemporaryFileURL();
    fs::create_directories(folder / "sub");
    fs::copy_file(SegmentFixtures::staircaseFile("a.wav", "pcm_s16le", 441), folder / "a.wav");
    fs::copy_file(SegmentFixtures::staircaseFile("b.wav", "pcm_s16le", 441, 1), folder / "b.wav");
    // c.wav sits in a sub-folder, where the import does not look.
    fs::copy_file(folder / "a.wav", folder / "sub" / "c.wav");
    ASSERT_TRUE(opener.handleOpenURLFromDrumlet(FileURL::absoluteString(folder), "stems.zip"));
    waitForOutcome();
    EXPECT_TRUE(events.back().starts_with("message Import Complete"));
    ASSERT_EQ(session->tracks().size(), 2u) << "the sub-folder is skipped";
    EXPECT_EQ(session->tracks()[0]->type(), KRTrackTypeStereo);
    EXPECT_EQ(session->tracks()[1]->type(), KRTrackTypeMono);
    // The unpacked folder itself is deleted after a successful import.
    EXPECT_FALSE(fs::exists(folder));
}

// A stem folder whose files give nothing fails naming each file as a member of the
// archive the user opened, with why, as a file's import does, not with the generic
// words nor the folder it was unpacked into; one that gives some tracks brings them in
// and names the files it left out.
TEST_F(KRAudioFileOpenerTest, AFolderImportNamesEachFileItLeftOutAndWhy)
{
    const fs::path folder = VNTemporaryFileURL();
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "not audio";
    const fs::path damaged = folder / "t0-s0-c0.wav";
    fs::copy_file(SegmentFixtures::staircaseFile("cut.wav", "pcm_s16le", 4410), damaged);
    fs::resize_file(damaged, 1000); // its header promises more than it holds
    ASSERT_TRUE(opener.handleOpenURLFromDrumlet(FileURL::absoluteString(folder), "beat.zip"));
    waitForOutcome();
    ASSERT_TRUE(events.back().starts_with("error ")) << events.back();
    EXPECT_NE(events.back().find("\"notes.txt\" in \"beat.zip\""), std::string::npos) << events.back();
    EXPECT_NE(events.back().find("\"t0-s0-c0.wav\" in \"beat.zip\" is truncated"), std::string::npos) << events.back();
    EXPECT_EQ(events.back().find("holds no audio that can be imported."), std::string::npos) << "not the generic words";
    // The temporary folder's path must not appear; the user only knows the archive.
    EXPECT_EQ(events.back().find(folder.string()), std::string::npos) << events.back();
    EXPECT_TRUE(session->tracks().empty());

    // With one good file added, the second pass brings in one track and still names the truncated
    // file.
    fs::copy_file(SegmentFixtures::staircaseFile("a.wav", "pcm_s16le", 441), folder / "a.wav");
    events.clear();
    ASSERT_TRUE(opener.handleOpenURLFromDrumlet(FileURL::absoluteString(folder), "beat.zip"));
    waitForOutcome();
    ASSERT_TRUE(events.back().starts_with("message Import Incomplete")) << events.back();
    EXPECT_NE(events.back().find("\"t0-s0-c0.wav\" in \"beat.zip\" is truncated"), std::string::npos) << events.back();
    EXPECT_EQ(session->tracks().size(), 1u);
}

TEST_F(KRAudioFileOpenerTest, TracksOfASessionThatIsNoLongerCurrentAreDiscardedWithTheirFiles)
{
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 4410);
    ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(user)));
    const std::shared_ptr<KRSoundSession> first = session;
    auto other = manager.createSessionWithSampleRate(48000, 24);
    // The session changes before the import's outcome arrives, so the finished import meets a
    // session that is no longer current.
    models.model.setCurrentSession(other);
    waitForOutcome();
    EXPECT_TRUE(events.back().starts_with("error ")) << events.back();
    EXPECT_TRUE(first->tracks().empty());
    EXPECT_TRUE(other->tracks().empty());
    // wavFilesInSession still reads the first session's folder, because session was not
    // reassigned.
    EXPECT_EQ(wavFilesInSession(), 0u) << "no orphan segment file is left in the first session's folder";
    EXPECT_TRUE(fs::exists(user));
}

TEST_F(KRAudioFileOpenerTest, ATrackPastTheLimitIsDroppedWithItsFiles)
{
    // The session is filled straight to the model's track limit, bypassing the model.
    for (unsigned i = 0; i < KRModel::maxTracksNumber(); ++i)
        session->addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100));
    const fs::path staged = stagedCopy(SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 441));
    ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(staged)));
    waitForOutcome();
    EXPECT_TRUE(events.back().starts_with("error ")) << events.back();
    EXPECT_EQ(session->tracks().size(), KRModel::maxTracksNumber());
    EXPECT_EQ(wavFilesInSession(), 0u);
    EXPECT_TRUE(fs::exists(staged));
}

// Files opened together (a drop of several) are told of in one alert, once the last has
// ended: how many were imported and each failure's own words.
TEST_F(KRAudioFileOpenerTest, FilesOpenedTogetherAreToldOfInOneAlert)
{
    const fs::path good = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 441);
    std::ofstream(TestSupport::home() / "notes.txt") << "not audio";
    const fs::path bad = TestSupport::home() / "notes.txt";
    struct Case {
        std::vector<fs::path> files;
        std::string told;
    };
    const std::string notAudio = "The file \"notes.txt\" is not of a kind that is imported as audio";
    for (const Case& c : {
             Case { { good, good, good }, "message Import Complete / 3 files were successfully imported. / OK" },
             Case { { good, bad, good },
                 "message Import Incomplete / 2 files were successfully imported.\n" + notAudio + " / OK" },
             Case { { bad, bad }, "message Import Failed / " + notAudio + " / OK" },
         }) {
        SCOPED_TRACE(c.told);
        events.clear();
        // All files are opened before the loop runs, which is what makes them one group with one
        // alert.
        for (const fs::path& file : c.files)
            ASSERT_TRUE(opener.handleOpenURL(FileURL::absoluteString(file)));
        waitForOutcome();
        // The predicate never holds, so the loop runs the full half second to catch any second
        // alert.
        loop.runUntil([] { return false; }, 0.5); // nothing more comes
        std::vector<std::string> told;
        // Only alerts are kept; progress and hidden entries are left out.
        std::copy_if(events.begin(), events.end(), std::back_inserter(told),
            [](const std::string& e) { return e.starts_with("message") || e.starts_with("error"); });
        EXPECT_EQ(told, std::vector<std::string> { c.told });
    }
}

} // namespace
