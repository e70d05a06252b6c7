#pragma once

// Selection by tapping and pressing: a tap (or a finger held 0.25 s, which then scrubs) picks a
// track, or on the selected track moves the playhead, clearing a selection it falls outside of;
// on a ruler or below the lanes it deselects and moves the playhead. A finger held 0.5 s on a
// segment of the selected track, outside the time selection, selects that segment (its editor
// appears), brings it to the front and makes its range the selection; the session's selected
// track (the one the note editor opens) becomes that track; moving on without letting go moves
// the segment, as its editor's drag does. Its recognizers recognize together
// with every other. A finger held on the selected segment or its handles (the segment
// editor's zone, which reaches past the frame) is the editor's: it neither scrubs nor clears
// the selection, so a handle held before it is dragged still trims. Geometry in device
// pixels. Main thread only.

#include "KRWaveViewInstrument.h"

#include <QPointF>

#include <memory>

class KRSoundTrack;
class KRTrackSegment;
class KRWaveViewLongPressGestureRecognizer;
class KRWaveViewTapGestureRecognizer;
class VNGestureRecognizer;

class KRWaveViewSelector : public KRWaveViewInstrument {
public:
    explicit KRWaveViewSelector(KRWaveViewController* controller);
    ~KRWaveViewSelector() override;

    KRWaveViewLongPressGestureRecognizer& pressRecognizerSelect() const { return *m_pressRecognizerSelect; }

    // The tap, and every event of the 0.25 s press.
    void viewWasTapped(QPointF location);
    // The 0.5 s press, when it begins.
    void viewWasPressedForAWhile(QPointF location);
    // The same press going on after it selected a segment: moving drags the segment (one
    // undo step for the whole move); the release ends the move.
    void heldPressMoved(QPointF location);
    void heldPressEnded();
    // Whether a 0.5 s press at the location selects a segment.
    bool segmentPressMayBegin(QPointF location) const;
    // Whether a drag from the location is the selected segment's editor's.
    bool onSelectedSegmentsHandles(QPointF location) const;
    // Whether an automation curve passes under the location (holds there are its editor's).
    bool onAutomationCurve(QPointF location) const;
    // Whether the automation editor's hold has begun on the touch under way.
    bool automationHoldUnderWay() const;

private:
    // The first segment of the track, in its order, whose range holds t (bounds included).
    static std::shared_ptr<KRTrackSegment> segmentAtTime(const KRSoundTrack& track, double t);

    std::unique_ptr<KRWaveViewTapGestureRecognizer> m_tapRecognizer;
    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_pressRecognizerSelect;
    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_pressRecognizerSegment;
    // The segment the press under way selected, where it was held, and whether it moves.
    std::weak_ptr<KRTrackSegment> m_heldSegment;
    QPointF m_heldAt;
    bool m_movingHeld = false;
};
