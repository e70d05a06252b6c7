#pragma once

// A track: a bus that also holds segments (audio or music), a type and a record-arm flag.
//
// Main-thread objects, shared by std::shared_ptr (made with create()). The render thread
// never walks the segment array: after every change (a segment added, removed, moved,
// split, or edited in place, which segments report to the tracks holding them) the track
// publishes an immutable KRTrackSnapshot with what is played of each segment. Retired
// snapshots are freed on the main thread.
//
// Segment edits register their inverse on the track's undo manager (its session's, see
// KRSoundSession::setUndoManager) with the track as target, and post "resetSelection"
// with the track as object on its session's centre (KRSoundSession::setNotificationCenter).

#include "KRAudioSegment.h"
#include "KRSoundBus.h"
#include "KRTrackSegment.h"
#include "VNNoteContainer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NotificationCenter;
class UndoManager;

enum : int32_t {
    KRTrackTypeMono = 1,
    KRTrackTypeStereo = 2,
    KRTrackTypeMusic = 3,
};

inline constexpr const char* kKRResetSelectionNotification = "resetSelection";

// What the render thread reads of one segment.
struct KRSegmentSnapshot {
    VNTimeRange range;
    double phase = 0;
    double fadeInInterval = 0;
    double fadeOutInterval = 0;
    bool muted = false;
    // Audio: per channel the data and its byte size, the segment's byte ranges. The data
    // starts 46 bytes into a page, so 16- and 32-bit samples are unaligned: read them
    // with memcpy, never through a cast pointer.
    AudioBufferList buffers;
    // Keeps the mappings alive while a reader may hold the snapshot.
    std::vector<std::shared_ptr<VNMemoryMappedFile>> files;
    // Some file of it holds corrupt samples (VNSampleRule): they play as silence.
    bool silencesCorrupt = false;
    // Music: the notes' own publisher (read it inside the same read scope).
    std::shared_ptr<const SnapshotPublisher<VNNoteSnapshot>> notes;
};

// A track's segments in the track's order (index 0 is the front, the newest).
struct KRTrackSnapshot {
    std::vector<KRSegmentSnapshot> segments;
};

class KRSoundTrack : public KRSoundBus,
                     public KRTrackSegmentObserver,
                     public std::enable_shared_from_this<KRSoundTrack> {
public:
    // initWithFormat:type: — a mono description leaves one pan parameter, "leftPan" ("Pan").
    static std::shared_ptr<KRSoundTrack> create(const StreamDescription* format, int32_t type);
    ~KRSoundTrack() override;

    const std::vector<std::shared_ptr<KRTrackSegment>>& segments() const { return m_segments; }
    int32_t type() const { return m_type; }
    bool recordable() const { return m_recordable.load(std::memory_order_relaxed); }
    void setRecordable(bool recordable) { m_recordable.store(recordable, std::memory_order_relaxed); }
    const std::string& titleTrack() const { return m_titleTrack; }
    void setTitleTrack(std::string title) { m_titleTrack = std::move(title); }

    // Where segment edits register their undo; none (a track in no current session)
    // registers nothing. Main thread, or the thread that has the track to itself.
    std::shared_ptr<UndoManager> undoManager() const { return m_undoManager.lock(); }
    void setUndoManager(std::weak_ptr<UndoManager> manager) { m_undoManager = std::move(manager); }
    // Where its edits post "resetSelection"; the process's default centre while none is
    // given. Main thread, or the thread that has the track to itself.
    void setNotificationCenter(NotificationCenter* center) { m_center = center; }

    // Puts the segment at the front. On another thread than the main one (a session being
    // opened in the background) the undo registration and the post go to the main queue.
    bool addSegment(std::shared_ptr<KRTrackSegment> segment);
    // As addSegment, at a place in the order (past the end: the back). Undoing a removal puts
    // the segment back where it was, so the order (what is drawn on top, what the session
    // file lists) is the one before the removal.
    bool insertSegment(std::shared_ptr<KRTrackSegment> segment, size_t index);
    void removeSegment(const std::shared_ptr<KRTrackSegment>& segment);
    // Replaces the segments with ones read from a stored session, kept in the given order
    // (front first). Nothing the user did: no undo registration, no post.
    void restoreSegments(std::vector<std::shared_ptr<KRTrackSegment>> segments);
    void splitWithSegment(const std::shared_ptr<KRTrackSegment>& whole, const std::shared_ptr<KRTrackSegment>& left,
        const std::shared_ptr<KRTrackSegment>& right);
    void undoSplitWithSegment(const std::shared_ptr<KRTrackSegment>& whole, const std::shared_ptr<KRTrackSegment>& left,
        const std::shared_ptr<KRTrackSegment>& right);
    // A split puts the two parts where the whole was in the order (the right part in front);
    // its undo puts the whole back there.
    // The editor's split of an audio segment at a session time inside it: the left part
    // keeps the fade-in, the right part the fade-out, each clipped to its length, and both
    // keep the mute flag. One undo step. False when time is not strictly inside.
    bool splitSegmentAtTime(const std::shared_ptr<KRAudioSegment>& segment, double time);
    void sendSegmentFront(const std::shared_ptr<KRTrackSegment>& segment);
    void sendSegmentBack(const std::shared_ptr<KRTrackSegment>& segment);

    // Same description, type, arm flag and title; the same segment objects in a new array.
    std::shared_ptr<KRSoundTrack> copy() const;

    // Any thread, no allocation.
    SnapshotPublisher<KRTrackSnapshot>::ReadScope segmentsSnapshot() const noexcept
    {
        return m_segmentsPublisher.read();
    }
    // For readers that keep a snapshot across passes (SnapshotPublisher::HeldRead).
    const SnapshotPublisher<KRTrackSnapshot>& segmentsPublisher() const noexcept { return m_segmentsPublisher; }

    void segmentDidChange(const KRTrackSegment& segment) override;
    // Posts KRMusicSegmentNotesDidChangeNotification with the segment on the track's centre.
    void segmentNotesDidChange(const KRTrackSegment& segment) override;

    // Called by the publishing thread after every publication of any track's segments,
    // for a reader that reads ahead of the players to look again; never blocks. Null for
    // none. Any thread.
    using SegmentsPublishedHook = void (*)() noexcept;
    static void setSegmentsPublishedHook(SegmentsPublishedHook hook) noexcept
    {
        s_segmentsPublished.store(hook, std::memory_order_release);
    }

    // Counts the changes of the segments: the array's and those its segments report (every
    // publication of a snapshot).
    std::uint64_t segmentChangeCount() const { return m_segmentChanges.load(std::memory_order_acquire); }

    // Segments of a stored session whose files were missing or could not be read when it
    // was opened, as the session file gave them (one "Segments" entry each, front first,
    // with the place it had among the track's entries). They are silent and cannot be
    // edited, and every save writes them back unchanged at their places, so putting the
    // files back brings them back at the next open, in front of or behind the segments
    // they overlap as before.
    struct UnavailableSegment {
        Value entry;
        size_t position = 0;
    };
    const std::vector<UnavailableSegment>& unavailableSegments() const { return m_unavailableSegments; }
    void setUnavailableSegments(std::vector<UnavailableSegment> kept) { m_unavailableSegments = std::move(kept); }
    // Places kept segments anew on the timeline: start and length times `factor` (a tempo
    // change moves music segments so), within the timeline as KRTrackSegment::setRange
    // keeps a segment.
    void scaleUnavailableSegments(double factor);

    // The files the session moved into the undo folder when it removed this track, at
    // their paths before the move; the session brings exactly these back on re-insertion.
    const std::vector<std::filesystem::path>& parkedFileURLs() const { return m_parkedFileURLs; }
    void setParkedFileURLs(std::vector<std::filesystem::path> urls) { m_parkedFileURLs = std::move(urls); }

private:
    KRSoundTrack(const StreamDescription* format, int32_t type);
    void publishSegments();
    // Its place in the order; 0 when it is not there.
    size_t indexOfSegment(const std::shared_ptr<KRTrackSegment>& segment) const;
    // Registers on the track's undo manager, now or (off the main thread) later.
    void registerUndo(std::function<void(KRSoundTrack&)> action);
    void postResetSelection();

    std::vector<std::shared_ptr<KRTrackSegment>> m_segments;
    int32_t m_type;
    std::atomic<bool> m_recordable { false };
    std::string m_titleTrack;
    std::vector<std::filesystem::path> m_parkedFileURLs;
    std::weak_ptr<UndoManager> m_undoManager;
    NotificationCenter* m_center = nullptr;
    std::vector<UnavailableSegment> m_unavailableSegments;
    SnapshotPublisher<KRTrackSnapshot> m_segmentsPublisher;
    // Atomic: a session opened in the background fills its tracks on another thread.
    std::atomic<std::uint64_t> m_segmentChanges { 0 };
    static inline std::atomic<SegmentsPublishedHook> s_segmentsPublished { nullptr };
};
