#pragma once

// The piano roll of a music segment: pitch rows over the octaves its notes use, every note a
// bar from its (optionally quantized) start for its length, all in the colour the caller set;
// the note editor's roll (KRNoteMusicSegmentDrawer) also shows the selected note. Draws
// straight from the segment's notes; the owner has it follow the session's tempo,
// quantization and time signature before each frame, so the bars follow a tempo change. It
// keeps what it last drew from (a copy of the notes, the selection, the session's values), so
// an editor draws an unchanged roll from its picture of the lanes, however the notes were
// edited. Main thread only, inside the view's drawing bracket.

#include "KRSoundSession.h"
#include "KRWaveViewOpenGLCell.h"
#include "VNNoteInfo.h"

#include <cstdint>
#include <memory>
#include <vector>

class KRMusicSegment;
class VNNoteList;
class VNNoteContainer;

class KRMusicSegmentDrawer : public KRWaveViewOpenGLCell {
public:
    KRMusicSegmentDrawer(
        std::weak_ptr<KRMusicSegment> segment, double tempo, uint32_t quantization, KRTimeSignature timeSignature);

    std::shared_ptr<KRMusicSegment> segment() const { return m_segment.lock(); }
    double tempo() const { return m_tempo; }
    void setTempo(double tempo) { m_tempo = tempo; }
    uint32_t quantization() const { return m_quantization; }
    void setQuantization(uint32_t quantization) { m_quantization = quantization; }
    KRTimeSignature timeSignature() const { return m_timeSignature; }
    void setTimeSignature(KRTimeSignature signature) { m_timeSignature = signature; }

    // Takes the session's tempo, quantization and time signature of the moment.
    void followSession(const KRSoundSession& session);

    // The note editor's roll: the container's selected note is drawn with grey edges and a
    // half-transparent fill of the caller's colour. Off (the wave view's preview): every note
    // alike.
    void setShowsSelectedNote(bool shows) { m_showsSelectedNote = shows; }
    bool showsSelectedNote() const { return m_showsSelectedNote; }
    // The note editor's roll, to be read: the rows of black keys shaded, row lines dark rather
    // than in the notes' colour, every note outlined dark, and pitch names ("C4" for note 60) at the left of the rows,
    // every row's while rows are taller than the font, else only each C's (none without a font).
    void setDrawsKeys(bool draws) { m_drawsKeys = draws; }
    // "C", "C#", ... "B" and the octave, note 60 being "C4".
    static const char* pitchName(int note);

    void renderFrame(const QRectF& frame, KROpenGLView* view) override;
    // There is no cache.
    void invalidateCache() { }
    bool drawingWatched() const override { return true; }
    // Follows the session (when there is one) and counts a drawing change when the roll would
    // now differ from the one drawn last.
    void noticeChanges(const KRSoundSession* session) override;

    // Rows from the lowest note rounded down to an octave up to, not including, the highest
    // rounded down to an octave plus 12; notes clamped to 0..127. Without notes max < min.
    struct PitchRange {
        int min = 252;
        int max = 12;
        int rows() const { return max - min; }
    };
    static PitchRange pitchRange(const VNNoteList& notes);
    // Seconds from the segment's start, rounded to the quantization grid when it is on and
    // the grid is a usable length.
    static double noteStart(const VNNoteInfo& note, double tempo, uint32_t quantization, KRTimeSignature signature);
    // Seconds; a length below 0.0001 s counts as 0.1 s.
    static double noteLength(const VNNoteInfo& note, double tempo);
    // Where the note is drawn in a segment drawn into frame whose left edge shows offset
    // seconds after the segment's start, at zoom seconds per pixel; empty when it starts at
    // or past the segment's end. The note editor hit-tests with the same rectangle.
    static QRectF noteRect(const VNNoteInfo& note, const PitchRange& range, const QRectF& frame, double offset,
        double zoom, double tempo, uint32_t quantization, KRTimeSignature signature, double segmentDuration);

private:
    // What the last frame was drawn from; `valid` once drawn and until a change was counted.
    struct Drawn {
        bool valid = false;
        const VNNoteContainer* container = nullptr;
        std::vector<VNNoteInfo> notes; // kept: a warm frame allocates nothing
        long selected = -1;
        double tempo = 0;
        uint32_t quantization = 0;
        KRTimeSignature timeSignature {};
    };
    bool drawsAsDrawn() const;
    Drawn m_drawn;
    std::weak_ptr<KRMusicSegment> m_segment;
    double m_tempo;
    uint32_t m_quantization;
    KRTimeSignature m_timeSignature;
    bool m_showsSelectedNote = false;
    bool m_drawsKeys = false;
    void drawKeyShading(const PitchRange& range, const QRectF& frame) const;
    void drawPitchNames(const PitchRange& range, const QRectF& frame) const;
};
