#pragma once

// The playhead marker and the edges of the time selection as drag handles. A drag starting
// within 22 device pixels of the playhead (or, on the selected track with a selection, of the
// selection's end edge) moves the playhead; one starting near the selection's start edge moves
// that edge. The selection then spans from the edge that stays to the moved one: with no
// selection, a playhead drag selects the span swept from where the playhead was. Times never go
// below 0 and a selection is never negative. Main thread only.

#include "KRWaveViewInstrument.h"

#include <QPointF>

#include <memory>

class KRWaveViewPanGestureRecognizer;
class VNGestureRecognizer;

class KRWaveViewTimeSelector : public KRWaveViewInstrument {
public:
    enum TimeSelectMode : int { None = 0, PlayheadOrEnd = 1, Start = 2 };
    static constexpr double kHandleZone = 22;

    explicit KRWaveViewTimeSelector(KRWaveViewController* controller);
    ~KRWaveViewTimeSelector() override;

    KRWaveViewPanGestureRecognizer& gestureRecognizer() const { return *m_currentPositionGestureRecognizer; }
    int timeSelectMode() const { return m_timeSelectMode; }
    double anchor() const { return m_timeSelectionStartPosition; }

    // The gate: chooses the mode for a drag starting at the location; false for none.
    bool gestureRecognizerShouldBegin(QPointF location);
    // The steps of one drag: its start location, then the horizontal translation since then.
    void beginDrag(QPointF location);
    void updateDrag(double translationX);

private:
    void currentPositionMarkerDidPan(VNGestureRecognizer& recognizer);

    std::unique_ptr<KRWaveViewPanGestureRecognizer> m_currentPositionGestureRecognizer;
    double m_timePanOffset = 0;
    double m_timeSelectionStartPosition = -1.0;
    // The edge that stays put while the other moves.
    double m_fixedEdge = 0;
    // The gate found the selection's end edge where the playhead handle is looked for.
    bool m_grabbedEnd = false;
    int m_timeSelectMode = None;
};
