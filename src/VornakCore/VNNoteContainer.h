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
#include "VNNoteContainder.h"

#include <cstdint>
#include <memory>
#include <vector>

using VNNoteSnapshot = std::vector<VNNoteInfo>;

// Whether the ordered insertion refuses a note equal to one already at its position.
enum class VNDuplicates { Allowed, Refused };

class VNNoteContainer final : public VNNoteContainder {
public:
    VNNoteContainer();
    ~VNNoteContainer();
    VNNoteContainer(const VNNoteContainer&) = delete;
    VNNoteContainer& operator=(const VNNoteContainer&) = delete;

    // Appends a copy of the note.
    bool addNote(const VNNoteInfo& note);
    // Inserts before the note at index; an index at or past the count appends.
    bool insertNote(const VNNoteInfo& note, size_t index);
    // Ordered insertion: after every note that starts at or before the note's position.
    // With duplicates refused, false (nothing inserted) when a note at the same
    // position has the same note number, duration and velocity.
    bool insertNote(const VNNoteInfo& note, VNDuplicates duplicates);
    // index below noteCount(); later notes move down by one.
    void removeNoteAtIndex(size_t index);
    void removeAllNotes();
    void reserve(size_t count) { m_notes.reserve(count); }

    size_t noteCount() const override { return m_notes.size(); }
    // index below noteCount(). The pointer is valid until the container next changes;
    // writes through it change the stored note (then call notesDidChange()).
    const VNNoteInfo* noteAtIndex(size_t index) const override { return &m_notes[index]; }
    VNNoteInfo* noteAtIndex(size_t index) { return &m_notes[index]; }
    const std::vector<VNNoteInfo>& notes() const { return m_notes; }

    // Republishes after notes were changed through noteAtIndex().
    void notesDidChange() { publishIfLive(); }

    // Index of the note selected in the note editor, -1 for none (a new container holds 0).
    int32_t selecteNoteIndex() const { return _selecteNoteIndex; }
    void setSelecteNoteIndex(int32_t index) { _selecteNoteIndex = index; }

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
    int32_t _selecteNoteIndex = 0;
    std::shared_ptr<SnapshotPublisher<VNNoteSnapshot>> m_publisher; // null until a reader asks
};
