/*
 * Turns taps and long presses on the wave view into changes of the selected track, the playhead,
 * the time selection and the selected segment. Three recognizers share the view's gesture arena
 * and recognize together with any other. A tap and a 0.25 s press both call viewWasTapped. A 0.5 s
 * press selects a segment at Began, feeds its later movement to the segment editor's beginDrag and
 * updateDrag, and calls endDrag when it ends. Before beginning, each press checks for a pan or
 * pinch under way, for the segment editor's zone and for an automation curve. m_heldSegment is set
 * by the 0.5 s press and makes the 0.25 s press stop scrubbing.
 */
#include "KRWaveViewSelector.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewAutomationEditor.h"
#include "KRWaveViewAutomationPolicy.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewSegmentEditor.h"
#include "VNGestureArena.h"

namespace {

// The range is half-open and an empty selection holds nothing: a selection at 2 s with length 3 s
// holds 2 and 4.9 but not 5.
bool insideSelection(const VNTimeRange& s, double t)
{
    return !KRWaveViewController::isEmptySelection(s) && s.location <= t && t < s.end();
}

// Compared by address as a bus. The null check matters: without it, a null track would match when
// nothing is selected.
bool isSelectedTrack(const KRWaveViewController& c, const std::shared_ptr<KRSoundTrack>& track)
{
    return track && static_cast<const KRSoundBus*>(track.get()) == c.selectedTrack().get();
}

// A drag or a pinch under way owns the finger: holding it still must not scrub the playhead too.
bool dragUnderWay(QWidget* view)
{
    // Without a view there is no arena to ask, so nothing counts as under way.
    if (!view)
        return false;
    for (VNGestureRecognizer* r : VNGestureArena::forView(view)->gestureRecognizers()) {
        // Only pans and pinches count, and only while they are Began or Changed; a finished or
        // failed drag no longer blocks a press.
        const bool drag = dynamic_cast<VNPanGestureRecognizer*>(r) || dynamic_cast<VNPinchGestureRecognizer*>(r);
        if (drag && (r->state() == VNGestureState::Began || r->state() == VNGestureState::Changed))
            return true;
    }
    return false;
}

} // namespace

KRWaveViewSelector::KRWaveViewSelector(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_tapRecognizer(std::make_unique<KRWaveViewTapGestureRecognizer>(
          [this](VNGestureRecognizer& r) { viewWasTapped(r.locationInView(nullptr)); }))
    , m_pressRecognizerSelect(std::make_unique<KRWaveViewLongPressGestureRecognizer>([this](VNGestureRecognizer& r) {
        // Once the hold has selected a segment, the rest of the press (its release too)
        // moves it; a new press forgets it.
        if (r.state() == VNGestureState::Began)
            m_heldSegment.reset();
        // The 0.25 s press always begins before the 0.5 s press of the same hold. Its Began
        // therefore clears the last press's segment, and its later events stop scrubbing once the
        // longer press has picked a segment.
        if (!m_heldSegment.lock())
            viewWasTapped(r.locationInView(nullptr));
    }))
    , m_pressRecognizerSegment(std::make_unique<KRWaveViewLongPressGestureRecognizer>([this](VNGestureRecognizer& r) {
        // Cancelled is handled like Ended, so an interrupted hold still ends the segment editor's
        // drag it started.
        switch (r.state()) {
        case VNGestureState::Began:
            viewWasPressedForAWhile(r.locationInView(nullptr));
            break;
        case VNGestureState::Changed:
            heldPressMoved(r.locationInView(nullptr));
            break;
        case VNGestureState::Ended:
        case VNGestureState::Cancelled:
            heldPressEnded();
            break;
        default:
            break;
        }
    }))
{
    // A button released after holding on a curve added or removed a mark: no tap.
    m_tapRecognizer->shouldBegin = [this](VNGestureRecognizer&) { return !automationHoldUnderWay(); };
    // The two durations decide the order: the selecting press fires first and the segment press
    // fires later on the same hold.
    m_pressRecognizerSelect->minimumPressDuration = 0.25;
    m_pressRecognizerSegment->minimumPressDuration = 0.5;
    // A hold on an automation curve is the automation editor's (it adds or removes a mark):
    // it selects nothing and leaves the playhead where it is.
    m_pressRecognizerSelect->shouldBegin = [this](VNGestureRecognizer& r) {
        const QPointF p = r.locationInView(nullptr);
        // Holds inside the segment editor's zone are left alone, so a handle held before it is
        // dragged is not turned into a scrub.
        return !dragUnderWay(waveView()) && !onSelectedSegmentsHandles(p) && !onAutomationCurve(p);
    };
    m_pressRecognizerSegment->shouldBegin = [this](VNGestureRecognizer& r) {
        const QPointF p = r.locationInView(nullptr);
        return !dragUnderWay(waveView()) && segmentPressMayBegin(p) && !onAutomationCurve(p);
    };
    for (VNGestureRecognizer* r : { static_cast<VNGestureRecognizer*>(m_tapRecognizer.get()),
             static_cast<VNGestureRecognizer*>(m_pressRecognizerSelect.get()),
             static_cast<VNGestureRecognizer*>(m_pressRecognizerSegment.get()) }) {
        // Each returns true for any partner, so the tap and both presses never block each other or
        // other recognizers.
        r->shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return true; };
        // Without a view the recognizers are still created but are attached to nothing.
        if (KROpenGLView* view = waveView())
            VNGestureArena::forView(view)->addGestureRecognizer(r);
    }
    // The right button is the context menu's.
    m_pressRecognizerSelect->beginsOnSecondaryButton = false;
    m_pressRecognizerSegment->beginsOnSecondaryButton = false;
}

KRWaveViewSelector::~KRWaveViewSelector() = default;

// Bounds are closed, so at a shared edge the earlier segment in track order wins: with [0,4] and
// [4,6], t = 4 returns the first.
std::shared_ptr<KRTrackSegment> KRWaveViewSelector::segmentAtTime(const KRSoundTrack& track, double t)
{
    for (const auto& segment : track.segments()) {
        const VNTimeRange r = segment->range();
        if (r.location <= t && t <= r.end())
            return segment;
    }
    return nullptr;
}

void KRWaveViewSelector::viewWasTapped(QPointF location)
{
    KRWaveViewController* c = waveController();
    c->stopAnimation();
    // Pixels become seconds: with a time offset of 10 s, a scale of 0.01 s per pixel and x = 200,
    // t is 12 s.
    const double t = c->timeOffset() + location.x() * c->timeScale();
    const auto track = c->trackAtLocation(location);
    // A tap on another track only switches to that track; the playhead and the new track's
    // selection are left as they are.
    if (track && !isSelectedTrack(*c, track)) {
        if (c->selectedTrack())
            c->resetSelection();
        c->setSelectedTrack(track, true);
        return;
    }
    if (track) {
        // On the selected track, a tap inside the selection keeps it and a tap outside clears it;
        // the playhead moves either way.
        if (!insideSelection(c->selectedRange(), t))
            c->resetSelection();
        c->setCurrentPosition(t);
        return;
    }
    // Off every lane: deselect the track and the range, then move the playhead.
    c->setSelectedTrack(nullptr, true);
    c->resetSelection();
    c->setCurrentPosition(t);
}

bool KRWaveViewSelector::onSelectedSegmentsHandles(QPointF location) const
{
    const auto* editor
        = dynamic_cast<const KRWaveViewSegmentEditor*>(waveController()->instrumentForName("SegmentEditor"));
    // Holds no segment editor when the controller has none under that name, and then nothing
    // counts as a handle.
    return editor && editor->gestureRecognizerShouldBegin(location);
}

bool KRWaveViewSelector::automationHoldUnderWay() const
{
    const auto* editor
        = dynamic_cast<const KRWaveViewAutomationEditor*>(waveController()->instrumentForName("AutomationEditor"));
    if (!editor)
        return false;
    const VNGestureState state = editor->longPressGestureRecognizer().state();
    // Only a hold still Began or Changed blocks the tap; a finished hold does not.
    return state == VNGestureState::Began || state == VNGestureState::Changed;
}

bool KRWaveViewSelector::onAutomationCurve(QPointF location) const
{
    return KRWaveViewAutomationPolicy(waveController()).parameterAtLocation(location).has_value();
}

bool KRWaveViewSelector::segmentPressMayBegin(QPointF location) const
{
    const KRWaveViewController* c = waveController();
    const auto track = c->trackAtLocation(location);
    // isSelectedTrack also rejects a null track, so track is non-null from here on.
    if (!isSelectedTrack(*c, track))
        return false;
    const double t = c->timeOffset() + location.x() * c->timeScale();
    if (insideSelection(c->selectedRange(), t))
        return false;
    const auto segment = segmentAtTime(*track, t);
    // Pressing the segment that is already selected is left to its editor.
    return segment && segment != c->selectedSegment();
}

void KRWaveViewSelector::viewWasPressedForAWhile(QPointF location)
{
    m_heldSegment.reset();
    m_movingHeld = false;
    KRWaveViewController* c = waveController();
    c->stopAnimation();
    const auto track = c->trackAtLocation(location);
    if (!track)
        return;
    const double t = c->timeOffset() + location.x() * c->timeScale();
    const auto segment = segmentAtTime(*track, t);
    if (!segment) {
        // A hold beside the segments still picks the track the note editor opens.
        if (const auto& session = c->model().currentSession())
            session->setSelectedTrack(track);
        return;
    }
    // Remembered only after selection, so heldPressMoved can check that the editor now edits this
    // segment.
    c->selectSegment(track, segment);
    m_heldSegment = segment;
    m_heldAt = location;
    m_movingHeld = false;
}

void KRWaveViewSelector::heldPressMoved(QPointF location)
{
    const std::shared_ptr<KRTrackSegment> held = m_heldSegment.lock();
    auto* editor = dynamic_cast<KRWaveViewSegmentEditor*>(waveController()->instrumentForName("SegmentEditor"));
    // Does nothing unless the segment editor exists and is still editing the held segment.
    if (!held || !editor || editor->segment() != held)
        return;
    if (!m_movingHeld) {
        m_movingHeld = true;
        // The drag starts at the point of the hold, not at the first movement, so the translation
        // counts from there.
        editor->beginDrag(m_heldAt);
        // Held anywhere on the segment, it moves: the handles are for a drag of their own.
        editor->setPanMode(KRWaveViewSegmentEditor::Move);
    }
    // Held at x = 100 and now at 130, the translation is 30 px. One touch is reported, so the drag
    // snaps as a one-finger drag.
    editor->updateDrag(location.x() - m_heldAt.x(), location.x(), 1);
}

void KRWaveViewSelector::heldPressEnded()
{
    // A press released without moving started no drag, so there is none to end.
    if (m_movingHeld)
        if (auto* editor = dynamic_cast<KRWaveViewSegmentEditor*>(waveController()->instrumentForName("SegmentEditor")))
            editor->endDrag();
    m_movingHeld = false;
}
