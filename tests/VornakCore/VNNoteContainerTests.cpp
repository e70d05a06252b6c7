/*
 * Exercises VNNoteContainer: insertion by index and by position, the record encoding with its
 * decoder and copy, and the snapshots a reader sees through publishedNotes(). All edits go through
 * the container on the test's own thread. Once a reader has asked for the published object, its
 * latest() or read() returns the last published snapshot. Adds and removes publish at once, but
 * in-place edits through noteAtIndex reach readers only after notesDidChange(). The last test runs
 * a render thread under a RealtimeGuard while the main thread rebuilds the list and calls
 * collectRetiredSnapshots now and then.
 */
#include "RealtimeGuard.h"
#include "VNNoteContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The defaults of velocity 100 and duration 960 are the values the duplicate checks below vary
// against.
VNNoteInfo note(int32_t beat, int32_t tick, uint8_t number, uint8_t velocity = 100, int32_t duration = 960)
{
    VNNoteInfo info;
    info.beat = beat;
    info.tick = tick;
    info.duration = duration;
    info.note = number;
    info.velocity = velocity;
    return info;
}

// Collects the note numbers in container order, so a whole ordering can be checked with one vector
// comparison.
std::vector<int> numbers(const VNNoteContainer& container)
{
    std::vector<int> out;
    for (size_t i = 0; i < container.noteCount(); ++i)
        out.push_back(container.noteAtIndex(i)->note);
    return out;
}

} // namespace

TEST(VNNoteContainer, InsertsAtAnIndexAndAppendsPastTheEnd)
{
    VNNoteContainer notes;
    // A fresh container reports a selected index of 0.
    EXPECT_EQ(notes.selecteNoteIndex(), 0);
    notes.addNote(note(0, 0, 1));
    // An index past the end, such as 99 with two notes present, appends, and index 0 prepends,
    // which gives 4, 1, 2, 3.
    notes.insertNote(note(0, 0, 2), size_t(1));
    notes.insertNote(note(0, 0, 3), size_t(99));
    notes.insertNote(note(0, 0, 4), size_t(0));
    EXPECT_EQ(numbers(notes), (std::vector<int> { 4, 1, 2, 3 }));
    notes.removeNoteAtIndex(1);
    EXPECT_EQ(numbers(notes), (std::vector<int> { 4, 2, 3 }));
    notes.removeAllNotes();
    EXPECT_EQ(notes.noteCount(), 0u);
}

TEST(VNNoteContainer, OrderedInsertionGoesAfterEqualPositionsAndRefusesDuplicates)
{
    VNNoteContainer notes;
    // Refused insertion places each note by its absolute position and returns false only when
    // position, note, velocity and duration all match an existing note.
    EXPECT_TRUE(notes.insertNote(note(1, 0, 60), VNDuplicates::Refused));
    EXPECT_TRUE(notes.insertNote(note(0, 100, 61), VNDuplicates::Refused));
    EXPECT_TRUE(notes.insertNote(note(2, 0, 62), VNDuplicates::Refused));
    // Beat 0, tick 3840 is beat 1, tick 0: the same position, so the same note is a duplicate.
    EXPECT_FALSE(notes.insertNote(note(0, 3840, 60), VNDuplicates::Refused));
    EXPECT_TRUE(notes.insertNote(note(0, 3840, 60, 101), VNDuplicates::Refused)) << "velocity differs";
    EXPECT_TRUE(notes.insertNote(note(1, 0, 60, 100, 10), VNDuplicates::Refused)) << "duration differs";
    EXPECT_TRUE(notes.insertNote(note(1, 0, 60), VNDuplicates::Allowed));
    // Equal positions go after the notes already there, so the four 60s keep insertion order: the
    // original, then the velocity-101 note, the duration-10 note and the allowed copy, which
    // indices 2 and 3 confirm.
    EXPECT_EQ(numbers(notes), (std::vector<int> { 61, 60, 60, 60, 60, 62 }));
    EXPECT_EQ(notes.noteAtIndex(2)->velocity, 101);
    EXPECT_EQ(notes.noteAtIndex(3)->duration, 10);
}

TEST(VNNoteContainer, CodesRecordsAndCopiesIndependently)
{
    VNNoteContainer notes;
    // A negative beat and a tick just under 3840, together with reserved set below, must all come
    // back unchanged from decode.
    notes.addNote(note(3, 17, 64, 90, 5));
    notes.addNote(note(-1, 3839, 65));
    notes.noteAtIndex(1)->reserved = 0xBEEF;
    notes.setSelecteNoteIndex(1);

    std::vector<uint8_t> data = notes.encode();
    // Two notes take 32 bytes with nothing around them, so each record is 16 bytes and the
    // selected index is not encoded.
    ASSERT_EQ(data.size(), 32u);
    auto decoded = VNNoteContainer::decode(data.data(), data.size());
    EXPECT_EQ(decoded->notes(), notes.notes());

    data.resize(20); // one whole record and four bytes of the next
    // A trailing partial record is dropped instead of failing the decode; 15 bytes hold no whole
    // record and give an empty container.
    EXPECT_EQ(VNNoteContainer::decode(data.data(), data.size())->noteCount(), 1u);
    EXPECT_EQ(VNNoteContainer::decode(data.data(), 15)->noteCount(), 0u);

    // The copy starts with selected index 0 rather than 1, and its edits leave the original's
    // notes unchanged.
    auto copy = notes.copy();
    EXPECT_EQ(copy->selecteNoteIndex(), 0);
    copy->removeNoteAtIndex(0);
    copy->noteAtIndex(0)->velocity = 1;
    EXPECT_EQ(notes.noteCount(), 2u);
    EXPECT_EQ(notes.noteAtIndex(1)->velocity, 100);
}

TEST(VNNoteContainer, PublishesEveryEditOnceAReaderAsked)
{
    VNNoteContainer notes;
    notes.addNote(note(0, 0, 60));
    // Asking for the published object is what starts publishing; from then on each add is visible
    // to latest() without any further call.
    auto published = notes.publishedNotes();
    ASSERT_EQ(published->latest()->size(), 1u);

    notes.addNote(note(1, 0, 62));
    EXPECT_EQ(published->latest()->size(), 2u);
    notes.noteAtIndex(0)->velocity = 7;
    EXPECT_EQ((*published->latest())[0].velocity, 100) << "unpublished until told";
    notes.notesDidChange();
    EXPECT_EQ((*published->latest())[0].velocity, 7);
    notes.removeNoteAtIndex(0);
    EXPECT_EQ((*published->latest())[0].note, 62);
}

TEST(VNNoteContainer, RenderThreadReadsWholeSnapshotsWhileTheMainThreadEdits)
{
    VNNoteContainer notes;
    auto published = notes.publishedNotes();
    std::atomic<bool> done { false };
    std::atomic<uint64_t> reads { 0 }, faults { 0 }, violations { 0 };

    // Every snapshot must hold beats 0, 1, 2... in order, all with one velocity.
    std::thread render([&] {
        // The guard lives on the render thread for the whole loop, and its violation count, read
        // before the thread ends, must stay zero while read() and the snapshot walk run.
        RealtimeGuard guard;
        while (!done.load(std::memory_order_relaxed)) {
            // Each read holds one snapshot for the whole check, so a fault means the reader saw a
            // list mid-edit: beats out of order or mixed velocities.
            auto snapshot = published->read();
            const VNNoteSnapshot& current = *snapshot;
            for (size_t i = 0; i < current.size(); ++i)
                if (current[i].beat != int32_t(i) || current[i].velocity != current[0].velocity)
                    faults.fetch_add(1, std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
        violations = guard.violations();
    });

    // Runs at least 300 rounds and keeps going until the reader has made 200 reads. Each round
    // adds beats 0 to 39 with one velocity, rewrites every velocity in place to the next value
    // (round 0: 1, then 2), publishes, then clears. Any whole snapshot is therefore empty, a
    // prefix of beats with one velocity, or all 40 beats with the other.
    for (int round = 0; round < 300 || reads.load() < 200; ++round) {
        for (int32_t beat = 0; beat < 40; ++beat)
            notes.addNote(note(beat, 0, 60, uint8_t(round % 127 + 1)));
        for (size_t i = 0; i < notes.noteCount(); ++i)
            notes.noteAtIndex(i)->velocity = uint8_t((round + 1) % 127 + 1);
        notes.notesDidChange();
        notes.removeAllNotes();
        // Snapshots retired by publishing are collected every eighth round on this thread while
        // the reader keeps reading.
        if (round % 8 == 0)
            collectRetiredSnapshots();
    }
    done = true;
    render.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(violations.load(), 0u);
}
