#pragma once

// The notes of one music segment, in one contiguous array, normally in ascending
// position (beat * 3840 + tick).
//
// Threads. The container is edited by one control thread (the main thread; a loader
// before the segment is shown). The render thread never reads the array itself: it
// reads an immutable snapshot taken from publishedNotes(). Once a reader has asked
// for it, every edit through the container republishes the snapshot, so an edit
// during playback can never be seen half done. Edits made by writing through the
// pointer of noteAtIndex() are published by calling notesDidChange() afterwards.
// Until publishedNotes() is first called nothing is copied, so filling a container
// with many notes stays linear.
//
// Edits may allocate: a recorder on the render thread collects its notes in storage
// of its own and hands them to a container on the control thread.

#include "SnapshotPublisher.h"
#include "VNNoteList.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

using VNNoteSnapshot = std::vector<VNNoteInfo>;

// Whether the ordered insertion refuses a note equal to one already at its position.
enum class VNDuplicates { Allowed, Refused };

class VNNoteContainer final : public VNNoteList {
public:
    VNNoteContainer();
    ~VNNoteContainer();
    VNNoteContainer(const VNNoteContainer&) = delete;
    VNNoteContainer& operator=(const VNNoteContainer&) = delete;

    // The latest end (start + duration, in ticks) a note may have: a standard MIDI file
    // counts the ticks between two events in at most 28 bits. Every insertion refuses a
    // note past it (returns false, inserts nothing), so no note is made that its
    // segment's file could not hold.
    static constexpr int64_t kMaxNoteEnd = 0x0FFFFFFF;
    // (A negative start or length is written as 0: the writer mends it.)
    static bool fitsInFile(const VNNoteInfo& note)
    {
        return std::max<int64_t>(note.position(), 0) + std::max<int64_t>(note.duration, 0) <= kMaxNoteEnd;
    }

    // Appends a copy of the note.
    bool addNote(const VNNoteInfo& note);
    // Inserts before the note at index; an index at or past the count appends.
    bool insertNote(const VNNoteInfo& note, size_t index);
    // Ordered insertion: after every note that starts at or before the note's position.
    // With duplicates refused, false (nothing inserted) when a note at the same
    // position has the same note number, duration and velocity.
    bool insertNote(const VNNoteInfo& note, VNDuplicates duplicates);
    // Later notes move down by one; nothing for an index at or past noteCount().
    void removeNoteAtIndex(size_t index);
    void removeAllNotes();
    void reserve(size_t count) { m_notes.reserve(count); }

    size_t noteCount() const override { return m_notes.size(); }
    // Null for an index at or past noteCount(). The pointer is valid until the container
    // next changes; writes through it change the stored note (then call notesDidChange()).
    const VNNoteInfo* noteAtIndex(size_t index) const override
    {
        return index < m_notes.size() ? &m_notes[index] : nullptr;
    }
    VNNoteInfo* noteAtIndex(size_t index) { return index < m_notes.size() ? &m_notes[index] : nullptr; }
    const std::vector<VNNoteInfo>& notes() const { return m_notes; }

    // Republishes after notes were changed through noteAtIndex().
    void notesDidChange() { publishIfLive(); }

    // Index of the note selected in the note editor, -1 for none (a new container holds 0).
    int32_t selecteNoteIndex() const { return m_selecteNoteIndex; }
    void setSelecteNoteIndex(int32_t index) { m_selecteNoteIndex = index; }

    // A new container with the same notes in the same order; its selected index is 0.
    std::unique_ptr<VNNoteContainer> copy() const;

    // The notes as one block of 16-byte records in array order, native byte order.
    std::vector<uint8_t> encode() const;
    // A container with one note per whole 16 bytes of data; a trailing part is ignored.
    static std::unique_ptr<VNNoteContainer> decode(const uint8_t* data, size_t length);

    // Control thread. The publisher of the notes' snapshots, for the render-side plan
    // of the track; from this call on every edit republishes. The publisher may outlive
    // the container (the plan keeps it).
    std::shared_ptr<const SnapshotPublisher<VNNoteSnapshot>> publishedNotes();

private:
    void publishIfLive();

    std::vector<VNNoteInfo> m_notes;
    int32_t m_selecteNoteIndex = 0;
    std::shared_ptr<SnapshotPublisher<VNNoteSnapshot>> m_publisher; // null until a reader asks
};
