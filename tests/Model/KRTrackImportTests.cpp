/*
 * Checks importing one file into the model's current session. The file is read off the main
 * thread, the resulting tracks are added on the main thread, and a completion then receives a
 * result with counts and flags. The fixture makes a fresh session for each test, sets it current,
 * and resets the shared main loop around it. Each test checks the result, the alert text from
 * describe, the session's tracks and the WAV files left in the session folder. Together they cover
 * success, the track limit, unreadable files, a session replaced during the import, progress and
 * cancellation.
 */
#include "KRTrackImport.h"

#include "GlobalQueue.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "SegmentFixtures.h"
#include "SessionFixtures.h"
#include "VNDiskSpace.h"
#include "WorkProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class KRTrackImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        session = manager.createSessionWithSampleRate(44100, 16);
        models.model.setCurrentSession(session);
    }
    void TearDown() override
    {
        models.model.setCurrentSession(nullptr);
        loop.resetForTesting();
    }

    // Starts the import on a background queue, as the browsers do, and runs the main
    // loop (reading the track list all the while) until its completion ran.
    KRTrackImportResult importInBackground(const fs::path& file)
    {
        // The target is taken here on the calling thread and copied into the background job.
        const KRTrackImport::Target target = KRTrackImport::target(models.model);
        std::optional<KRTrackImportResult> outcome;
        std::atomic<bool> completedOnMain { false };
        // outcome and completedOnMain are captured by reference. The fixture waits below until the
        // completion has set outcome, so both outlive the job's use of them.
        GlobalQueue::async([&, target, file] {
            KRTrackImport::importFile(models.model, target, file, [&](const KRTrackImportResult& result) {
                completedOnMain = MainRunLoop::isMainThread();
                outcome = result;
            });
        });
        size_t seen = 0;
        EXPECT_TRUE(loop.runUntil([&] {
            // Reading the track list on every pass makes the main thread read while the import
            // works; the value read is not checked.
            seen = session->tracks().size(); // the main thread reads while the import runs
            return outcome.has_value();
        }));
        // The completion must have run on the main thread.
        EXPECT_TRUE(completedOnMain);
        (void)seen;
        // If the loop stopped before the completion ran, a default result is returned, and the
        // check on runUntil has already failed.
        return outcome.value_or(KRTrackImportResult());
    }

    size_t wavFilesInSession() const { return SegmentFixtures::wavFilesIn(session->url()); }

    MainRunLoop& loop = MainRunLoop::main();
    SessionFixtures::TestModel models;
    KRSessionManager manager { models.model };
    std::shared_ptr<KRSoundSession> session;
};

TEST_F(KRTrackImportTest, AFileReadInTheBackgroundBecomesATrackAddedOnTheMainThread)
{
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 4410);
    const std::string before = SessionFixtures::contents(user);

    const KRTrackImportResult result = importInBackground(user);

    EXPECT_EQ(result.added, 1u);
    EXPECT_EQ(result.dropped, 0u);
    ASSERT_EQ(session->tracks().size(), 1u);
    EXPECT_EQ(session->tracks()[0]->type(), 2) << "a stereo file gives a stereo track";
    // One mono WAV file is kept for each channel of the stereo track, so two in all.
    EXPECT_EQ(wavFilesInSession(), 2u) << "one mono file per channel, in the session folder";
    EXPECT_EQ(SessionFixtures::contents(user), before) << "the chosen file is only read";
    EXPECT_TRUE(KRTrackImport::describe(result).empty());
}

TEST_F(KRTrackImportTest, TracksBeyondTheLimitAreDroppedWithTheirFilesAndTold)
{
    // Fills the session up to the model's limit, so the imported track has no room.
    for (unsigned i = 0; i < KRModel::maxTracksNumber(); ++i)
        ASSERT_TRUE(models.model.addTrack(KRTrackFactory::trackOfType(1, 16, 44100)));
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 441, 1);

    const KRTrackImportResult result = importInBackground(user);

    EXPECT_EQ(result.added, 0u);
    EXPECT_EQ(result.dropped, 1u);
    EXPECT_EQ(session->tracks().size(), KRModel::maxTracksNumber());
    // The track that could not be added has its segment file removed along with it.
    EXPECT_EQ(wavFilesInSession(), 0u) << "the dropped track's segment file is removed";
    // The alert text must contain 96.
    EXPECT_NE(KRTrackImport::describe(result).find("96"), std::string::npos);
}

TEST_F(KRTrackImportTest, FilesThatGiveNoTrackAreReportedAsFailures)
{
    const fs::path midi = TestSupport::home() / "song.MID";
    std::ofstream(midi) << "MThd";
    const fs::path garbage = TestSupport::home() / "broken.wav";
    // The file starts like a WAV file, but what follows is not a valid format chunk.
    std::ofstream(garbage) << "RIFF....WAVEfmt nonsense";

    for (const fs::path& file : { midi, garbage }) {
        const KRTrackImportResult result = importInBackground(file);
        // Neither the MIDI file nor the broken WAV yields a track, and each leaves something for
        // the alert to describe.
        EXPECT_FALSE(result.succeeded()) << file;
        EXPECT_FALSE(KRTrackImport::describe(result).empty()) << file;
    }
    EXPECT_TRUE(session->tracks().empty());

    // The import's own account reaches the alert: the file and why, here a disk without
    // room for the hours its 1 Hz header states.
    const fs::path hours = SegmentFixtures::handWrittenMonoWave(TestSupport::home() / "hours.wav", 1, 8000);
    // Reports 300 << 20 = 314,572,800 bytes free for any path. Passing an empty function
    // afterwards removes this override for later code.
    VNSetFreeBytesQuery([](const fs::path&) { return std::optional<uint64_t>(uint64_t(300) << 20); });
    const std::string told = KRTrackImport::describe(importInBackground(hours));
    VNSetFreeBytesQuery({});
    EXPECT_NE(told.find("hours.wav"), std::string::npos) << told;
    EXPECT_NE(told.find("no room"), std::string::npos) << told;
    // The refused import leaves no segment file in the session folder.
    EXPECT_EQ(wavFilesInSession(), 0u);
}

TEST_F(KRTrackImportTest, ASessionReplacedDuringTheImportGetsNothingAndKeepsNoFiles)
{
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 441);
    const KRTrackImport::Target target = KRTrackImport::target(models.model);
    std::optional<KRTrackImportResult> outcome;
    // Read now, on this thread; the session changes before the main queue adds.
    KRTrackImport::importFile(models.model, target, user, [&](const KRTrackImportResult& r) { outcome = r; });
    auto other = manager.createSessionWithSampleRate(44100, 16);
    models.model.setCurrentSession(other);
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));

    // The result reports that the session changed, and neither the old session nor the new one
    // gained a track.
    EXPECT_TRUE(outcome->sessionChanged);
    EXPECT_TRUE(session->tracks().empty());
    EXPECT_TRUE(other->tracks().empty());
    EXPECT_EQ(wavFilesInSession(), 0u);
}

// The import reports how far it has read the file; one the user cancelled adds nothing,
// keeps no file and has nothing to tell.
TEST_F(KRTrackImportTest, ProgressReachesTheEndAndACancelledImportLeavesNothing)
{
    // One second of mono audio: 44100 frames at 44100 Hz.
    const fs::path user = SegmentFixtures::staircaseFile("take.wav", "pcm_s16le", 44100, 1);
    auto importWith = [&](std::shared_ptr<WorkProgress> progress) {
        KRTrackImport::Target target = KRTrackImport::target(models.model);
        target.progress = std::move(progress);
        std::optional<KRTrackImportResult> outcome;
        KRTrackImport::importFile(models.model, target, user, [&](const KRTrackImportResult& r) { outcome = r; });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(KRTrackImportResult());
    };
    auto whole = std::make_shared<WorkProgress>();
    EXPECT_EQ(importWith(whole).added, 1u);
    // The finished import's progress ends above 0.9.
    EXPECT_GT(whole->fraction(), 0.9);

    auto stopped = std::make_shared<WorkProgress>();
    // The progress is cancelled before the import even starts.
    stopped->cancel();
    const KRTrackImportResult result = importWith(stopped);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.added, 0u);
    EXPECT_TRUE(KRTrackImport::describe(result).empty());
    EXPECT_EQ(session->tracks().size(), 1u);
    // The first import's track and file are all that remain.
    EXPECT_EQ(wavFilesInSession(), 1u) << "only the first import's file";
}

} // namespace
