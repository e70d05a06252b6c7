#pragma once

// The segment of a music track: its notes (3840 ticks per beat, a beat being a quarter
// note) and the standard MIDI file that keeps them in the session folder.
//
// Music-segment file: format 0, one track, division 3840; a tempo event (FF 51 03,
// microseconds per quarter note) and a time-signature event (FF 58 04, denominator as
// a power of two) at tick 0, then note-ons (0x90, note, velocity) and note-offs (0x80,
// note, 0) on channel 0 with running status, and the end of track. A note-off due on
// the same tick as a later note-on is written before it. The reader takes any
// division and also reads files of earlier versions, whose tempo has one data byte.

#include "Error.h"
#include "KRTrackSegment.h"
#include "VNNoteContainer.h"

#include <filesystem>
#include <memory>

// What the tempo and time-signature events of a written music-segment file say: the
// session's tempo and time signature.
struct KRMusicFileTiming {
    double tempo = 120.0; // beats per minute
    int32_t beats = 4; // beats per bar
    int32_t duration = 4; // note value of one beat (4: a quarter note)
};

class KRMusicSegment final : public KRTrackSegment {
public:
    // An empty note container with no note selected (-1).
    KRMusicSegment();
    ~KRMusicSegment() override;

    // The notes of one track of the file at url, converted to 3840 ticks per beat, and
    // url as the segment's url; nullptr (error filled) when the file cannot be read or
    // has no track at that index. Range, fades, phase and mute stay at their defaults.
    static std::shared_ptr<KRMusicSegment> segmentWithContentsOfURL(
        const std::filesystem::path& url, size_t trackIndex, Error* error = nullptr);
    // The number of tracks in the file, 0 when it cannot be read.
    static size_t trackNumberInFileAtURL(const std::filesystem::path& url);

    // Writes the notes as a music-segment file at url. The file is always replaced
    // atomically (written beside it and renamed), whatever `atomically` says: a failed
    // write leaves the previous file whole. Notes out of start order are written sorted;
    // a negative start or duration is written as 0 (logged). Control thread, or any
    // thread while nothing edits the notes.
    bool writeToURL(const std::filesystem::path& url, bool atomically, Error* error = nullptr,
        const KRMusicFileTiming& timing = {}) const;

    // A new segment with a copy of the notes and the same range, phase, fades and mute;
    // no url (the session writer gives the copy a file of its own), no editor rect.
    std::shared_ptr<KRTrackSegment> copy() const override;

    const std::shared_ptr<VNNoteContainer>& notes() const { return m_notes; }
    // Replacing the container tells the segment's observers (what it plays changed, and
    // the notes did).
    void setNotes(std::shared_ptr<VNNoteContainer> notes);

    // The edits of the notes of a segment the user sees, main thread. Each republishes the
    // notes for the render thread and tells the segment's observers: the tracks holding it
    // announce KRMusicSegmentNotesDidChangeNotification, so every view of the segment shows
    // the change, whichever editor or undo step made it. (A container filled before its
    // segment is shown, by a reader or a recorder, needs none of this.)
    //
    // Inserts before the note at index (past the end: appends); false, inserting nothing,
    // for a note the segment's file could not hold. The selection stays on its note.
    bool insertNote(const VNNoteInfo& note, size_t index);
    // Nothing for an index past the end. A selection on the note goes; one after it follows
    // its note.
    void removeNoteAtIndex(size_t index);
    // The note the note editor has selected; -1 for none.
    void setSelectedNoteIndex(int32_t index);
    // After notes were written in place through notes()->noteAtIndex().
    void notesDidChange();

    const std::filesystem::path& url() const { return m_url; }
    void setUrl(std::filesystem::path url) { m_url = std::move(url); }

    std::vector<std::filesystem::path> sourceFileURLs() const override;

private:
    std::shared_ptr<VNNoteContainer> m_notes;
    std::filesystem::path m_url;
};
