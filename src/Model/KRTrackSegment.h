#pragma once

// Base of everything placed on a track's timeline: audio segments and music segments.
//
// Segments are model objects of the main thread. The render thread never reads them
// directly: a track publishes an immutable snapshot of its segments (range, phase,
// fades, mute, what to play) after each edit. So that edits made straight on a segment
// (the editors trim, move and fade segments in place) reach that snapshot, every setter
// that changes what is heard tells the segment's observers, which are the tracks that
// hold it (one segment may sit in two tracks, e.g. the pre-roll copy of a track).

#include "VNTimeRange.h"

#include <filesystem>
#include <memory>
#include <vector>

class KRTrackSegment;

// Told on the main thread after a segment changed what it plays.
class KRTrackSegmentObserver {
public:
    virtual void segmentDidChange(const KRTrackSegment& segment) = 0;
    // Told after a music segment's notes changed, or which of them is selected. What it
    // plays is republished by the notes themselves; a container replaced whole is told
    // through segmentDidChange first.
    virtual void segmentNotesDidChange(const KRTrackSegment& segment) { (void)segment; }

protected:
    ~KRTrackSegmentObserver() = default;
};

// The frame in which an editor last drew a segment, in the editor's points.
struct KRSegmentRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const KRSegmentRect&) const = default;
};

class KRTrackSegment {
public:
    virtual ~KRTrackSegment();

    KRTrackSegment(const KRTrackSegment&) = delete;
    KRTrackSegment& operator=(const KRTrackSegment&) = delete;

    // A new, independent segment of the same concrete class (copyWithZone:).
    virtual std::shared_ptr<KRTrackSegment> copy() const = 0;

    // Place on the timeline, seconds from the session start. Whatever places a segment (an
    // import, a loop, a take, an edit) keeps it within the timeline a session file holds
    // (the limits of KRStoredValues, a day either side of 0), so every session saved
    // opens again: a longer duration is cut there, a place past the end stops at it.
    virtual VNTimeRange range() const { return m_range; }
    void setRange(VNTimeRange range);
    static VNTimeRange withinTimeline(VNTimeRange range);

    // Offset into the source material, seconds: the source is read from
    // (time - range.location + phase); source before 0 or past its end is silence.
    // Within the timeline's limit too, as are the fades.
    double phase() const { return m_phase; }
    void setPhase(double phase);

    // Fade lengths in seconds at the start and at the end of the range (0 or more).
    double fadeInInterval() const { return m_fadeInInterval; }
    void setFadeInInterval(double seconds);
    double fadeOutInterval() const { return m_fadeOutInterval; }
    void setFadeOutInterval(double seconds);

    bool muted() const { return m_muted; }
    void setMuted(bool muted);

    // Editor bookkeeping only; changing it tells no observer.
    KRSegmentRect rect() const { return m_rect; }
    void setRect(KRSegmentRect rect) { m_rect = rect; }

    // The files this segment plays from (channel files of audio, the MIDI file of music):
    // what a track removal parks in the undo folder.
    virtual std::vector<std::filesystem::path> sourceFileURLs() const { return {}; }

    // Main thread. Observers are not owned; an observer removes itself before it dies.
    void addObserver(KRTrackSegmentObserver* observer);
    void removeObserver(KRTrackSegmentObserver* observer);

protected:
    KRTrackSegment() = default;

    // Copies range, phase, fades and mute (not the rect, not the observers) from another segment.
    void copyTimingFrom(const KRTrackSegment& other);

    // Tells every observer; subclasses call it when what they play changes.
    void notifyObservers() const;
    // Tells every observer that the notes changed (music segments).
    void notifyNotesObservers() const;

    VNTimeRange m_range;

private:
    double m_phase = 0;
    double m_fadeInInterval = 0;
    double m_fadeOutInterval = 0;
    bool m_muted = false;
    KRSegmentRect m_rect;
    std::vector<KRTrackSegmentObserver*> m_observers;
};
