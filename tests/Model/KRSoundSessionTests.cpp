/*
 * Tests KRSoundSession's defaults, its bus naming and track list, and how removing tracks moves
 * their audio files out of the session folder. The fixture creates the undo folder and a session
 * folder. trackWithFiles imports one stereo segment into that folder, which gives two files per
 * track. removeTrack parks a track's own files in the undo folder and inserTrack brings them back,
 * whatever order the undos run in, while files another track still uses stay where they are.
 * setUndoManager hands the session's history to every track it holds or gets later.
 */
#include "KRSoundSession.h"
#include "KRUndo.h"
#include "SegmentFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace SegmentFixtures;
namespace fs = std::filesystem;

namespace {

class KRSoundSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The undo folder must exist before any removal tries to move files into it.
        KRUndo::createUndoFolder();
        folder = TestSupport::home() / "Session.vtpr";
        fs::create_directories(folder);
    }

    // A track holding one imported stereo segment (two files in the session folder).
    std::shared_ptr<KRSoundTrack> trackWithFiles(const std::string& name)
    {
        // The staircase source is written once and reused; each call still imports a fresh segment
        // into the session folder.
        if (source.empty())
            source = staircaseFile("source.wav", "pcm_s16le", 4410);
        const StreamDescription format = sessionFormat(16, 2, 44100);
        auto track = KRSoundTrack::create(&format, KRTrackTypeStereo);
        track->setName(name);
        track->addSegment(KRAudioSegment::segmentWithContentsOfURL(source, format, folder));
        return track;
    }

    std::set<fs::path> sessionFiles() const
    {
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder))
            files.insert(entry.path());
        return files;
    }

    fs::path folder;
    fs::path source;
};

} // namespace

TEST_F(KRSoundSessionTest, Defaults)
{
    KRSoundSession session;
    // A default session runs at 48 kHz, 24-bit, 120 BPM in 4/4, with a generated 36-character
    // UUID.
    EXPECT_EQ(session.sampleRate(), 48000u);
    EXPECT_EQ(session.sampleFormat(), 24);
    EXPECT_EQ(session.tempo(), 120.0);
    EXPECT_EQ(session.timeSignature(), (KRTimeSignature { 4, 4 }));
    EXPECT_EQ(session.uuid().size(), 36u);
    EXPECT_FALSE(session.title());
    KRSoundSession stored(44100, 16, "ABC");
    EXPECT_EQ(stored.uuid(), "ABC");
    EXPECT_EQ(stored.sampleRate(), 44100u);
    // An empty stored UUID is replaced by a generated one.
    EXPECT_NE(KRSoundSession(44100, 16, "").uuid(), "");
}

TEST_F(KRSoundSessionTest, BusNaming)
{
    // Names come in channel pairs, and only names of the busN-M form count. The new name follows
    // the highest pair without filling gaps: bus1-2 and bus5-6 give bus7-8, while main and bus9
    // are ignored.
    struct Case {
        std::vector<std::string> existing;
        std::string next;
    } cases[] = {
        { {}, "bus1-2" },
        { { "bus1-2", "bus3-4" }, "bus5-6" },
        { { "bus1-2", "bus5-6" }, "bus7-8" },
        { { "bus1-2", "main", "bus9" }, "bus3-4" },
    };
    for (const Case& c : cases) {
        KRSoundSession session;
        for (const std::string& name : c.existing) {
            auto bus = std::make_shared<KRSoundBus>();
            bus->setName(name);
            session.addBus(bus);
        }
        auto bus = session.createBusWithTitle("Drums");
        EXPECT_EQ(bus->name(), c.next);
        EXPECT_EQ(bus->title(), "Drums");
        EXPECT_EQ(session.buses().back(), bus);
    }
}

TEST_F(KRSoundSessionTest, TrackOrder)
{
    KRSoundSession session;
    const StreamDescription format = sessionFormat(16, 1, 48000);
    auto a = KRSoundTrack::create(&format, 1), b = KRSoundTrack::create(&format, 1),
         c = KRSoundTrack::create(&format, 1);
    EXPECT_TRUE(session.addTrack(a));
    EXPECT_TRUE(session.addTrack(b));
    // A track that is already present is refused by both addTrack and inserTrack.
    EXPECT_FALSE(session.addTrack(a));
    EXPECT_FALSE(session.inserTrack(b, 0));
    EXPECT_TRUE(session.inserTrack(c, 1));
    using List = std::vector<std::shared_ptr<KRSoundTrack>>;
    EXPECT_EQ(session.tracks(), (List { a, c, b }));
    // Looking up and reordering, done at every drag of a strip, leave the log alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.getIndexOfTrack(b), 2u);
    // A track the session does not hold reports index 0, the same as the first track.
    EXPECT_EQ(session.getIndexOfTrack(KRSoundTrack::create(&format, 1)), 0u);

    // Moving a from index 0 to index 2 turns {a, c, b} into {c, b, a}.
    session.reorderTrackWithIndex(0, 2);
    EXPECT_EQ(session.tracks(), (List { c, b, a }));
    session.reorderTrackWithIndex(3, 0);
    session.reorderTrackWithIndex(0, 3);
    EXPECT_EQ(session.tracks(), (List { c, b, a })) << "an index at the count changes nothing";
    // Capturing stderr checks that these lookups and reorders write nothing to the log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto bus = session.createBusWithTitle("x");
    session.removeBus(bus);
    EXPECT_TRUE(session.buses().empty());
}

TEST_F(KRSoundSessionTest, TracksRegisterTheirEditsOnTheSessionsUndoManager)
{
    KRSoundSession session;
    auto held = trackWithFiles("held"), added = trackWithFiles("added"), inserted = trackWithFiles("inserted");
    session.addTrack(held);
    auto history = std::make_shared<UndoManager>();
    // The manager is set after held was added, and the checks below show it reaches held as well
    // as the tracks added later.
    session.setUndoManager(history);
    session.addTrack(added);
    session.inserTrack(inserted, 0);
    for (const auto& track : { held, added, inserted })
        EXPECT_EQ(track->undoManager(), history) << track->name();

    // A removed track keeps it: undoing the removal brings back a track whose edits still undo.
    session.removeTrack(added);
    EXPECT_EQ(added->undoManager(), history);
    const std::shared_ptr<KRTrackSegment> segment = added->segments()[0];
    added->removeSegment(segment);
    ASSERT_TRUE(history->canUndo());
    history->undo();
    EXPECT_EQ(added->segments().size(), 1u);

    // A session no model made current gives its tracks none: their edits register nowhere.
    KRSoundSession other;
    auto loose = trackWithFiles("loose");
    other.addTrack(loose);
    history->removeAllActions();
    const std::shared_ptr<KRTrackSegment> looseSegment = loose->segments()[0];
    loose->removeSegment(looseSegment);
    // other never got an undo manager, so loose has none and its removeSegment registers nothing
    // on history.
    EXPECT_FALSE(loose->undoManager());
    EXPECT_FALSE(history->canUndo());
}

TEST_F(KRSoundSessionTest, RemovalsUndoneInAnyOrderRestoreEveryFile)
{
    KRSoundSession session;
    auto a = trackWithFiles("A"), b = trackWithFiles("B");
    session.addTrack(a);
    session.addTrack(b);
    const std::set<fs::path> before = sessionFiles();
    // Two tracks, each with a two-file stereo segment, give four files.
    ASSERT_EQ(before.size(), 4u);
    const fs::path undoFolder = KRUndo::UndoFolderPath();

    // Delete A, delete B, undo B, undo A: the order the model's undo stack runs them.
    session.removeTrack(a);
    session.removeTrack(b);
    // Both removals empty the session folder and move all four files into the undo folder.
    EXPECT_TRUE(sessionFiles().empty());
    EXPECT_EQ(filesIn(undoFolder), 4u);
    EXPECT_EQ(session.arrUndoFilesPath().size(), 2u);
    // The removed tracks still play: the mappings stay valid after the move.
    EXPECT_EQ(channelSamples<int16_t>(*std::dynamic_pointer_cast<KRAudioSegment>(a->segments()[0]), 0)[9], 9);

    // Reinserting B and then A undoes the removals in reverse order, and the folders return to
    // exactly their old contents.
    session.inserTrack(b, 1);
    session.inserTrack(a, 0);
    EXPECT_EQ(sessionFiles(), before);
    EXPECT_EQ(filesIn(undoFolder), 0u);

    // Redo both, undo in the other order.
    session.removeTrack(a);
    session.removeTrack(b);
    session.inserTrack(a, 0);
    // With only A back, only its two files return, so each removal keeps its own files apart.
    EXPECT_EQ(sessionFiles().size(), 2u);
    session.inserTrack(b, 1);
    EXPECT_EQ(sessionFiles(), before);

    // A removed track without files (the pre-roll's copy) does not disturb another
    // removal's list.
    const StreamDescription format = sessionFormat(16, 2, 44100);
    auto empty = KRSoundTrack::create(&format, KRTrackTypeStereo);
    session.addTrack(empty);
    session.removeTrack(a);
    // empty has no files; removing it between a's removal and a's reinsertion must not change what
    // a restores.
    session.removeTrack(empty);
    session.inserTrack(a, 0);
    EXPECT_EQ(sessionFiles(), before);
}

TEST_F(KRSoundSessionTest, FilesSharedWithAnotherTrackStay)
{
    KRSoundSession session;
    auto a = trackWithFiles("A");
    const StreamDescription format = sessionFormat(16, 2, 44100);
    auto b = KRSoundTrack::create(&format, KRTrackTypeStereo);
    // b holds a copy of a's segment, and the copy uses the same files.
    b->addSegment(a->segments()[0]->copy());
    session.addTrack(a);
    session.addTrack(b);
    const auto before = sessionFiles();
    session.removeTrack(a);
    // Because b still uses the files, removing a moves nothing and records no undo files.
    EXPECT_EQ(sessionFiles(), before);
    EXPECT_TRUE(session.arrUndoFilesPath().empty());
    EXPECT_TRUE(a->parkedFileURLs().empty());
}

// The caller may hand removeTrack the session's own element, the track's last owner:
// the removal still parks that track's files with that track, not with the next one.
TEST_F(KRSoundSessionTest, RemovingATrackByTheSessionsOwnElementParksItsOwnFiles)
{
    KRSoundSession session;
    session.addTrack(trackWithFiles("A"));
    session.addTrack(trackWithFiles("B"));
    // A weak_ptr observes the track without owning it, so its expiry shows that the session held
    // the last reference.
    std::weak_ptr<KRSoundTrack> removed = session.tracks()[0];
    const std::shared_ptr<KRSoundTrack> next = session.tracks()[1];
    session.removeTrack(session.tracks()[0]);
    EXPECT_TRUE(removed.expired()) << "nothing else owned it";
    ASSERT_EQ(session.tracks().size(), 1u);
    EXPECT_EQ(session.tracks()[0], next);
    EXPECT_TRUE(next->parkedFileURLs().empty());
    EXPECT_EQ(session.arrUndoFilesPath().size(), 2u);
    EXPECT_EQ(sessionFiles().size(), 2u) << "B's files stay in the session";
}
