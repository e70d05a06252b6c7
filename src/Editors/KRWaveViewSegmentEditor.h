#pragma once

// The segment editor: the wave-view instrument that edits the one selected segment of the
// selected track. A drag that starts within 22 device pixels of the segment's frame trims its
// start (bottom-left handle) or end (bottom-right handle), changes its fade-in or fade-out
// length (handles on the top edge) or, anywhere else, moves it, snapping its start to a beat
// and then to the edges of other segments while one finger (no Alt) drags. Every drag
// registers its inverse at its start, so one undo takes the segment back to where the drag
// found it. A start trim moves the read offset into the source with the start (the audio at a
// fixed timeline time stays where it is) and its undo restores range and phase together.
//
// The controller makes one while a segment is selected and drops it with the selection; it
// holds segment and track weakly. Geometry is the wave view's device pixels, times seconds.
// Main thread only.

#include "KRWaveViewInstrument.h"

#include "VNTimeRange.h"

#include <QPointF>
#include <QString>

#include <cstddef>
#include <memory>

class KRSoundTrack;
class KRTrackSegment;
class KRWaveViewPanGestureRecognizer;
class Texture2D;
class VNGestureRecognizer;
class VNOpenGLFont;

// Fills the arrowhead of a horizontal line at its tip (x0, y0), pointing away from x1, in the
// current colour.
void KRDrawArrowHead(double x0, double y0, double x1, double y1);

class KRWaveViewSegmentEditor : public KRWaveViewInstrument {
public:
    enum PanMode : int { None = 0, TrimStart = 1, TrimEnd = 2, Move = 3, FadeIn = 4, FadeOut = 5 };
    // Around the frame (the gate) and around each handle, device pixels.
    static constexpr double kHandleZone = 22;
    // How near a moved start must come to a beat or an edge to snap there, device pixels.
    static constexpr double kSnapZone = 4;

    explicit KRWaveViewSegmentEditor(KRWaveViewController* controller);
    ~KRWaveViewSegmentEditor() override;

    std::shared_ptr<KRTrackSegment> segment() const { return m_segment.lock(); }
    void setSegment(const std::shared_ptr<KRTrackSegment>& segment) { m_segment = segment; }
    std::shared_ptr<KRSoundTrack> track() const { return m_track.lock(); }
    void setTrack(const std::shared_ptr<KRSoundTrack>& track) { m_track = track; }
    int panMode() const { return m_panMode; }
    void setPanMode(int mode) { m_panMode = mode; }
    KRWaveViewPanGestureRecognizer& gestureRecognizer() const { return *m_panRecognizer; }

    // Whether a drag starting at the location may begin: inside the frame grown by kHandleZone,
    // and off any automation mark within reach, unless the handle the drag would take lies at
    // least as near as that mark (a mark's drag is the mark's).
    bool gestureRecognizerShouldBegin(QPointF location) const;
    // The handle a drag starting at the location takes: a fade, a trim, else Move.
    PanMode handleAt(QPointF location) const;
    // Where a handle's knob is drawn (the frame's centre for Move).
    QPointF handleLocation(PanMode mode) const;
    // The steps of one drag, as the recognizer's action takes them: the start location; the
    // horizontal translation since the start, the current x and the number of touches; the end.
    void beginDrag(QPointF location);
    void updateDrag(double translationX, double locationX, std::size_t touches);
    void endDrag();

    // A start cut toward zero onto the four-beat grid at the tempo (beats per minute), where
    // music segments land after a drag or a paste.
    static double fourBeatGridStart(double start, double tempo);

    // "Range: [...], Phase: ..., Fade-In: ..., Fade-Out: ..." (", Muted" for a muted segment).
    QString informationLine() const;
    // Where a line textWidth wide is drawn above the segment drawn in frame (inside its top when
    // the rulers cover what is above): just over its start, but wholly inside the view whenever
    // the view is wide enough for it.
    QRectF informationLineRect(const QRectF& frame, double textWidth) const;

    void openGLViewRenderContent(KROpenGLView* view) override;

private:
    void viewDidPan(VNGestureRecognizer& recognizer);
    // The view's device pixels per point.
    double scaleFactor() const;
    double snappedStart(double proposed, const KRTrackSegment& edited) const;

    std::unique_ptr<KRWaveViewPanGestureRecognizer> m_panRecognizer;
    std::unique_ptr<Texture2D> m_knobTexture;
    std::shared_ptr<VNOpenGLFont> m_font;
    std::weak_ptr<KRTrackSegment> m_segment;
    std::weak_ptr<KRSoundTrack> m_track;
    int m_panMode = None;
    double m_originalSegmentOffset = 0;
    double m_originalSegmentLength = 0;
    double m_originalSegmentPhase = 0;
    QPointF m_initialPanLocation;
    bool m_dragging = false;
};
