/*
 * Tests KRSoundTrack's segment list: its undo steps, splitting, copying and the snapshots read off
 * the main thread. The fixture puts the main run loop on a fake clock and counts reset-selection
 * notifications. event() runs its work as one main-loop pass, so the undo manager groups and names
 * that work as a single step. Additions made on another thread insert at once but register and
 * post only when the loop drains. segmentsSnapshot returns a published copy, which
 * collectRetiredSnapshots later frees. Music segments announce their note edits through the
 * track's notification center.
 */
#include "KRModelNotifications.h"
#include "KRMusicSegment.h"
#include "KRSoundTrack.h"
#include "MainRunLoop.h"
#include "NoteAt.h"
#include "NotificationCenter.h"
#include "SegmentFixtures.h"
#include "UndoManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

using namespace SegmentFixtures;
namespace fs = std::filesystem;

namespace {

class KRSoundTrackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting clears any work a previous test left on the shared main loop, and the fake
        // clock keeps real time out of the results.
        loop.resetForTesting();
        loop.useFakeClock();
        // The observer passes a null object, so it counts resets from any sender.
        resets = NotificationCenter::defaultCenter().addObserver(
            kKRResetSelectionNotification, nullptr, [this](const Notification&) { ++resetCount; });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(resets);
        loop.resetForTesting();
    }

    UndoManager& undo() { return *history; }

    // One user event: the work, then the end of its main-loop pass.
    template <class F> void event(F work)
    {
        // Draining after the dispatch ends the pass; deferred registrations and default step names
        // are applied there.
        loop.dispatchAsync(work);
        loop.drain();
    }

    std::shared_ptr<KRSoundTrack> stereoTrack()
    {
        const StreamDescription format = sessionFormat(16, 2, 44100);
        auto track = KRSoundTrack::create(&format, KRTrackTypeStereo);
        track->setUndoManager(history);
        return track;
    }

    // A two-second stereo staircase segment placed at location.
    std::shared_ptr<KRAudioSegment> audioSegment(double location)
    {
        // The file is imported once and cached; every call returns a copy of that segment with its
        // own range.
        if (!source) {
            const fs::path file = staircaseFile("source.wav", "pcm_s16le", 2 * 44100);
            source = KRAudioSegment::segmentWithContentsOfURL(file, sessionFormat(16, 2, 44100), TestSupport::home());
        }
        auto segment = std::dynamic_pointer_cast<KRAudioSegment>(source->copy());
        // The range is {location, 2.0}: the segment starts at location and lasts two seconds.
        segment->setRange({ location, 2.0 });
        return segment;
    }

    MainRunLoop& loop = MainRunLoop::main();
    // What a session gives its tracks.
    std::shared_ptr<UndoManager> history = std::make_shared<UndoManager>();
    NotificationCenter::Token resets;
    int resetCount = 0;
    std::shared_ptr<KRAudioSegment> source;
};

} // namespace

TEST_F(KRSoundTrackTest, PanParametersFollowTheChannelCount)
{
    const StreamDescription mono = sessionFormat(16, 1, 44100);
    auto monoTrack = KRSoundTrack::create(&mono, KRTrackTypeMono);
    // A mono track has a single pan parameter titled "Pan" and no rightPan.
    EXPECT_EQ(monoTrack->automationParameters(), (std::vector<std::string> { "volume", "leftPan" }));
    EXPECT_EQ((*monoTrack->informationForParameter("leftPan"))["Title"].stringValue(), "Pan");
    EXPECT_EQ(stereoTrack()->automationParameters(), (std::vector<std::string> { "volume", "leftPan", "rightPan" }));
    const StreamDescription music = sessionFormat(16, 2, 44100);
    // A music track on a stereo format gets all three parameters.
    EXPECT_EQ(KRSoundTrack::create(&music, KRTrackTypeMusic)->automationParameters().size(), 3u);
    EXPECT_EQ(*monoTrack->format(), mono);
}

TEST_F(KRSoundTrackTest, AddedSegmentsGoFirstAndUndoInOrder)
{
    auto track = stereoTrack();
    auto first = audioSegment(0), second = audioSegment(5);
    event([&] { EXPECT_TRUE(track->addSegment(first)); });
    event([&] { EXPECT_TRUE(track->addSegment(second)); });
    // A null segment is refused and adds nothing.
    EXPECT_FALSE(track->addSegment(nullptr));
    // Each addition goes to the front, so the newer segment comes first; each posted one reset.
    EXPECT_EQ(track->segments(), (std::vector<std::shared_ptr<KRTrackSegment>> { second, first }));
    EXPECT_EQ(resetCount, 2);

    // Undoing the second addition removes it and posts another reset.
    undo().undo();
    EXPECT_EQ(track->segments(), (std::vector<std::shared_ptr<KRTrackSegment>> { first }));
    EXPECT_EQ(resetCount, 3);
    undo().redo();
    EXPECT_EQ(track->segments(), (std::vector<std::shared_ptr<KRTrackSegment>> { second, first }));

    // sendSegmentBack moves a segment to the end of the list and sendSegmentFront moves it to the
    // start.
    track->sendSegmentBack(second);
    EXPECT_EQ(track->segments().back(), second);
    track->sendSegmentFront(second);
    EXPECT_EQ(track->segments().front(), second);
}

// An addition is never a nameless undo step: named "Add Segment" unless its caller names it,
// before or after, and naming nothing when registration is off or from another thread's queue.
TEST_F(KRSoundTrackTest, AnAdditionItsCallerLeavesUnnamedIsNamedAddSegment)
{
    auto track = stereoTrack();
    event([&] { track->addSegment(audioSegment(0)); });
    EXPECT_EQ(undo().undoActionName(), "Add Segment");
    event([&] {
        track->addSegment(audioSegment(3));
        undo().setActionName("Paste");
    });
    EXPECT_EQ(undo().undoActionName(), "Paste");
    event([&] {
        // back() is the oldest segment, because additions go to the front.
        track->removeSegment(track->segments().back());
        undo().setActionName("Cut");
        track->addSegment(audioSegment(6));
    });
    EXPECT_EQ(undo().undoActionName(), "Cut");
    event([&] {
        undo().disableUndoRegistration();
        // With registration disabled the addition registers no step, so the earlier "Cut" stays on
        // top.
        track->addSegment(audioSegment(9));
        undo().enableUndoRegistration();
    });
    EXPECT_EQ(undo().undoActionName(), "Cut") << "the step before keeps its name";
    // The background addition's step is registered during the drain and gets the default name.
    std::thread([&] { track->addSegment(audioSegment(12)); }).join();
    loop.drain();
    EXPECT_EQ(undo().undoActionName(), "Add Segment");
    undo().undo();
    // Adds at 0 and 3, one removal, then adds at 6, 9 and 12 leave four segments; undoing the last
    // addition leaves three.
    EXPECT_EQ(track->segments().size(), 3u);
}

TEST_F(KRSoundTrackTest, SplitUndoRedoRestoresIdentityAndOrder)
{
    auto track = stereoTrack();
    auto whole = audioSegment(1.0);
    event([&] { track->addSegment(whole); });
    // The parts are built before the split so the test can check that undo and redo put these very
    // objects back.
    auto left = KRAudioSegment::segmentWithSegment(*whole, { 0, 0.5 });
    auto right = KRAudioSegment::segmentWithSegment(*whole, { 0.5, 1.5 });
    event([&] { track->splitWithSegment(whole, left, right); });
    using List = std::vector<std::shared_ptr<KRTrackSegment>>;
    // After the split, the right part comes first and the left part second.
    EXPECT_EQ(track->segments(), (List { right, left }));
    undo().undo();
    EXPECT_EQ(track->segments(), (List { whole }));
    undo().redo();
    EXPECT_EQ(track->segments(), (List { right, left }));
    undo().undo();
    // Two undos reverse the split and then the addition.
    undo().undo();
    EXPECT_TRUE(track->segments().empty());
}

TEST_F(KRSoundTrackTest, EditorSplitKeepsMuteAndClipsFades)
{
    auto track = stereoTrack();
    auto whole = audioSegment(1.0); // 1.0 .. 3.0
    whole->setMuted(true);
    whole->setFadeInInterval(1.5);
    whole->setFadeOutInterval(0.25);
    event([&] { track->addSegment(whole); });
    // A split at the segment's own start is refused.
    EXPECT_FALSE(track->splitSegmentAtTime(whole, 1.0)) << "at the edge";
    event([&] { EXPECT_TRUE(track->splitSegmentAtTime(whole, 2.0)); });
    ASSERT_EQ(track->segments().size(), 2u);
    auto right = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    auto left = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[1]);
    // whole spans 1.0 to 3.0, so a split at 2.0 gives two one-second parts.
    EXPECT_EQ(left->range(), (VNTimeRange { 1.0, 1.0 }));
    EXPECT_EQ(right->range(), (VNTimeRange { 2.0, 1.0 }));
    // Mute is copied to both parts. The 1.5 s fade-in stays with the left part, cut to its 1.0 s
    // length, and the 0.25 s fade-out stays with the right part.
    EXPECT_TRUE(left->muted());
    EXPECT_TRUE(right->muted());
    EXPECT_EQ(left->fadeInInterval(), 1.0) << "clipped to the left part";
    EXPECT_EQ(left->fadeOutInterval(), 0.0);
    EXPECT_EQ(right->fadeInInterval(), 0.0);
    EXPECT_EQ(right->fadeOutInterval(), 0.25);
    // The right part starts one second into the source, so its first sample is the staircase value
    // at frame 44100.
    EXPECT_EQ(channelSamples<int16_t>(*right, 0).front(), stair(44100));

    undo().undo();
    EXPECT_EQ(track->segments(), (std::vector<std::shared_ptr<KRTrackSegment>> { whole }));
    undo().redo();
    EXPECT_EQ(track->segments().size(), 2u);
}

TEST_F(KRSoundTrackTest, ADestroyedTrackLeavesNoUndoActions)
{
    auto track = stereoTrack();
    event([&] { track->addSegment(audioSegment(0)); });
    ASSERT_TRUE(undo().canUndo());
    // Dropping the last reference to the track also removes its registered steps, so no step is
    // left that would touch a destroyed track.
    track.reset();
    EXPECT_FALSE(undo().canUndo());
}

TEST_F(KRSoundTrackTest, BackgroundAdditionDefersRegistrationAndPost)
{
    auto track = stereoTrack();
    auto segment = audioSegment(0);
    // The addition runs on a thread other than the main loop, which is joined before the checks.
    std::thread([&] { track->addSegment(segment); }).join();
    EXPECT_EQ(track->segments().size(), 1u) << "inserted at once";
    EXPECT_FALSE(undo().canUndo());
    EXPECT_EQ(resetCount, 0);
    // Draining the main loop performs the deferred registration and posts the reset.
    loop.drain();
    EXPECT_TRUE(undo().canUndo());
    EXPECT_EQ(resetCount, 1);
}

TEST_F(KRSoundTrackTest, CopyHoldsTheSameSegments)
{
    auto track = stereoTrack();
    track->setRecordable(true);
    track->setTitleTrack("Guitar");
    track->setVolume(0.5f);
    event([&] { track->addSegment(audioSegment(0)); });
    // The copy holds the same segment objects, not duplicates of them.
    auto copy = track->copy();
    EXPECT_EQ(copy->segments(), track->segments());
    EXPECT_TRUE(copy->recordable());
    EXPECT_EQ(copy->titleTrack(), "Guitar");
    EXPECT_EQ(copy->type(), KRTrackTypeStereo);
    EXPECT_EQ(copy->volume(), 1.0f) << "other properties keep their defaults";
    // An edit in place reaches both tracks' snapshots.
    track->segments()[0]->setMuted(true);
    EXPECT_TRUE(copy->segmentsSnapshot()->segments[0].muted);
    EXPECT_TRUE(track->segmentsSnapshot()->segments[0].muted);
}

TEST_F(KRSoundTrackTest, SnapshotsFollowEditsWhileAnotherThreadReads)
{
    auto track = stereoTrack();
    auto music = std::make_shared<KRMusicSegment>();
    event([&] { track->addSegment(music); });
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> reads { 0 };
    // The reader walks each published snapshot the way a render thread would, reading the last
    // sample bytes of every buffer and the note count, while the main thread keeps editing.
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            auto snapshot = track->segmentsSnapshot();
            for (const KRSegmentSnapshot& segment : snapshot->segments) {
                // Touch what the render thread would play.
                for (uint32_t c = 0; c < segment.buffers.numberBuffers; ++c) {
                    const AudioBuffer& buffer = segment.buffers.buffers[c];
                    if (buffer.dataByteSize >= 2) {
                        int16_t last;
                        std::memcpy(&last, static_cast<const uint8_t*>(buffer.data) + buffer.dataByteSize - 2, 2);
                        (void)last;
                    }
                }
                if (segment.notes)
                    (void)segment.notes->read()->size();
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Each round adds a segment, changes its fade, splits it one second in, keeps at most six
    // segments by removing the oldest, and adds a note, so the snapshot is republished many times
    // while it is being read.
    for (int round = 0; round < 200; ++round) {
        auto segment = audioSegment(round * 0.01);
        track->addSegment(segment);
        segment->setFadeInInterval(0.1);
        track->splitSegmentAtTime(segment, round * 0.01 + 1.0);
        if (track->segments().size() > 6)
            track->removeSegment(track->segments().back());
        VNNoteInfo note { round, 0, 960, 60, 100, 0 };
        music->notes()->addNote(note);
        // Collecting every round frees the snapshots the edits retired while the reader is still
        // running.
        collectRetiredSnapshots();
    }
    // Waits for at least 1000 reads so the reader has overlapped the edits before it stops.
    while (reads.load() < 1000)
        std::this_thread::yield();
    stop = true;
    reader.join();
    collectRetiredSnapshots();
    const auto snapshot = track->segmentsSnapshot();
    // Once everything has settled, the published snapshot matches the live list in size, order and
    // ranges.
    ASSERT_EQ(snapshot->segments.size(), track->segments().size());
    for (size_t i = 0; i < snapshot->segments.size(); ++i)
        EXPECT_EQ(snapshot->segments[i].range, track->segments()[i]->range());
}

TEST_F(KRSoundTrackTest, CollectingFreesASnapshotThatHeldTheLastNotesPublisher)
{
    auto track = stereoTrack();
    auto music = std::make_shared<KRMusicSegment>();
    event([&] { track->addSegment(music); });
    // Starts from a state in which no snapshot is still waiting to be freed.
    collectRetiredSnapshots();
    // The track's snapshot now holds the only reference to the old notes' publisher
    // besides the old container, which goes with the new one set.
    event([&] { music->setNotes(std::make_shared<VNNoteContainer>()); });

    // A collection that frees that snapshot under its own locks never returns; it runs
    // on a worker so that a hang fails the test instead of the suite.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread collector([&] {
        // Calls repeatedly, yielding in between, until a call returns 0.
        while (collectRetiredSnapshots() != 0)
            std::this_thread::yield();
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    // The wait is bounded: 60 seconds without done counts as a hang.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        ADD_FAILURE() << "collecting retired snapshots hangs";
        std::fflush(nullptr);
        std::_Exit(1); // the collector cannot be joined
    }
    lock.unlock();
    // The join is reached only after done was set, so it cannot block.
    collector.join();
    const auto snapshot = track->segmentsSnapshot();
    ASSERT_EQ(snapshot->segments.size(), 1u);
    // The new snapshot refers to the published notes of the replacement container.
    EXPECT_EQ(snapshot->segments[0].notes, music->notes()->publishedNotes());
}

// Every edit of a music segment's notes, whatever makes it, is announced with the segment by the
// track that holds it, and the note editor's selection stays on the note it was on. A note the
// segment's file could not hold changes nothing and announces nothing; nor does a segment no
// track holds any more.
TEST_F(KRSoundTrackTest, EveryEditOfASegmentsNotesIsAnnouncedWithTheSegment)
{
    // A private center set on the track keeps other tests' announcements out of heard.
    NotificationCenter center;
    const StreamDescription format = sessionFormat(16, 1, 44100);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMusic);
    track->setNotificationCenter(&center);
    auto segment = std::make_shared<KRMusicSegment>();
    segment->notes()->addNote(noteAt(0, 960, 60));
    segment->notes()->addNote(noteAt(3840, 960, 64));
    track->addSegment(segment);
    std::vector<const void*> heard;
    const auto token = center.addObserver(
        KRMusicSegmentNotesDidChangeNotification, nullptr, [&](const Notification& n) { heard.push_back(n.object); });
    const auto pitches = [&] {
        std::vector<int> out;
        for (const VNNoteInfo& n : segment->notes()->notes())
            out.push_back(n.note);
        return out;
    };
    struct Edit {
        const char* name;
        std::function<void()> run;
        std::vector<int> pitches;
        int32_t selected;
    };
    // Each row is one edit, with the pitches and selected index expected after it. Inserting in
    // front of the selection moves it from 1 to 2, and inserting at 99 appends. Removing an
    // earlier note moves the selection back to 1, removing the selected note clears it to -1, and
    // replacing the notes leaves 0.
    const Edit edits[] = {
        { "a note selected", [&] { segment->setSelectedNoteIndex(1); }, { 60, 64 }, 1 },
        { "a note put in front", [&] { EXPECT_TRUE(segment->insertNote(noteAt(0, 960, 59), 0)); }, { 59, 60, 64 }, 2 },
        { "a note put past the end", [&] { EXPECT_TRUE(segment->insertNote(noteAt(7680, 960, 67), 99)); },
            { 59, 60, 64, 67 }, 2 },
        { "one before the selection removed", [&] { segment->removeNoteAtIndex(0); }, { 60, 64, 67 }, 1 },
        { "the selected one removed", [&] { segment->removeNoteAtIndex(1); }, { 60, 67 }, -1 },
        { "a note written in place",
            [&] {
                segment->notes()->noteAtIndex(0)->note = 61;
                // A write through noteAtIndex is announced only once notesDidChange is called.
                segment->notesDidChange();
            },
            { 61, 67 }, -1 },
        { "the notes replaced", [&] { segment->setNotes(std::make_shared<VNNoteContainer>()); }, {}, 0 },
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        heard.clear();
        edit.run();
        // Every edit must post exactly one notification, with the segment as its object.
        EXPECT_EQ(heard, std::vector<const void*> { segment.get() });
        EXPECT_EQ(pitches(), edit.pitches);
        EXPECT_EQ(segment->notes()->selecteNoteIndex(), edit.selected);
    }

    heard.clear();
    VNNoteInfo tooLate = noteAt(0, 960, 60);
    // The beat is kMaxNoteEnd divided by the ticks per beat, which puts the note's start at about
    // that limit; its 960-tick length carries its end past it, so insertion fails.
    tooLate.beat = int32_t(VNNoteContainer::kMaxNoteEnd / kVNTicksPerBeat);
    EXPECT_FALSE(segment->insertNote(tooLate, 0));
    // An index past the end and a selection that is already set are both no-ops that post nothing.
    segment->removeNoteAtIndex(5);
    segment->setSelectedNoteIndex(0); // already
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(segment->notes()->notes().empty());

    // Once removed from the track, the segment still accepts edits, but no track announces them.
    track->removeSegment(segment);
    heard.clear();
    EXPECT_TRUE(segment->insertNote(noteAt(0, 960, 60), 0));
    EXPECT_TRUE(heard.empty());
    center.removeObserver(token);
}
