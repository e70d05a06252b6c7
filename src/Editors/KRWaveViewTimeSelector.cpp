/*
 * Makes the playhead and the time selection's edges draggable through one pan recognizer of
 * priority 2 that recognizes with no other. The recognizer's shouldBegin runs
 * gestureRecognizerShouldBegin at the drag's starting point. That call sets m_timeSelectMode and
 * m_grabbedEnd. The action then calls beginDrag once at Began and updateDrag on every event.
 * beginDrag reads the mode the gate set for the same drag, so the gate must run first.
 */
#include "KRWaveViewTimeSelector.h"

#include "KROpenGLView.h"
#include "KRSoundTrack.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

#include <algorithm>
#include <cmath>

namespace {

// After the segment editor's and the automation editor's drags, before scrolling.
constexpr int kTimeSelectorPriority = 2;

} // namespace

KRWaveViewTimeSelector::KRWaveViewTimeSelector(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_currentPositionGestureRecognizer(std::make_unique<KRWaveViewPanGestureRecognizer>(
          [this](VNGestureRecognizer& r) { currentPositionMarkerDidPan(r); }))
{
    auto& r = *m_currentPositionGestureRecognizer;
    r.setPriority(kTimeSelectorPriority);
    r.shouldBegin = [this](VNGestureRecognizer&) {
        auto& pan = *m_currentPositionGestureRecognizer;
        // Location minus translation is where the finger first came down, so the handle is looked
        // for there and not where the pan was recognized.
        return gestureRecognizerShouldBegin(pan.locationInView(nullptr) - pan.translationInView(nullptr));
    };
    // Refusing every partner lets a playhead drag run with no scroll or other drag at the same
    // time.
    r.shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return false; };
    if (KROpenGLView* view = waveView())
        VNGestureArena::forView(view)->addGestureRecognizer(&r);
}

KRWaveViewTimeSelector::~KRWaveViewTimeSelector() = default;

bool KRWaveViewTimeSelector::gestureRecognizerShouldBegin(QPointF location)
{
    const KRWaveViewController* c = waveController();
    const double ts = c->timeScale();
    const VNTimeRange s = c->selectedRange();
    // Times become pixels: a playhead at 12 s, an offset of 10 s and 0.01 s per pixel put the
    // handle at x = 200.
    double xP = (c->currentPosition() - c->timeOffset()) / ts;
    bool hasStart = false;
    double xS = 0;
    const auto track = c->trackAtLocation(location);
    // On the selected track with a selection, the end edge takes the playhead handle's place, and
    // the playhead itself is not grabbable there.
    if (track && static_cast<const KRSoundBus*>(track.get()) == c->selectedTrack().get()
        && !KRWaveViewController::isEmptySelection(s)) {
        xP = (s.end() - c->timeOffset()) / ts;
        xS = (s.location - c->timeOffset()) / ts;
        hasStart = true;
    }
    m_grabbedEnd = hasStart;
    // The end or playhead handle is tested first, so it wins when both edges are within reach.
    if (std::fabs(location.x() - xP) < kHandleZone)
        m_timeSelectMode = PlayheadOrEnd;
    else if (hasStart && std::fabs(location.x() - xS) < kHandleZone)
        m_timeSelectMode = Start;
    else
        m_timeSelectMode = None;
    return m_timeSelectMode != None;
}

void KRWaveViewTimeSelector::beginDrag(QPointF location)
{
    const KRWaveViewController* c = waveController();
    // The time under the start point; updateDrag adds the translation to it.
    m_timePanOffset = location.x() * c->timeScale() + c->timeOffset();
    const VNTimeRange s = c->selectedRange();
    if (KRWaveViewController::isEmptySelection(s)) {
        m_timeSelectionStartPosition = c->currentPosition();
        // With no selection the playhead is the edge that stays, so the drag selects the span
        // swept from it.
        m_fixedEdge = m_timeSelectionStartPosition;
    } else {
        // Whatever made the selection (a segment, an earlier drag), the edge not dragged stays:
        // the end for the start edge, the start for the end edge, and for the playhead the edge
        // it is not on.
        const double p = c->currentPosition();
        if (m_timeSelectMode == Start)
            m_fixedEdge = s.end();
        else if (m_grabbedEnd)
            m_fixedEdge = s.location;
        else
            m_fixedEdge = std::fabs(p - s.location) <= std::fabs(p - s.end()) ? s.end() : s.location;
        m_timeSelectionStartPosition = m_fixedEdge;
    }
}

void KRWaveViewTimeSelector::updateDrag(double tx)
{
    KRWaveViewController* c = waveController();
    // Clamped at 0: starting at 1 s and moving by −200 px at 0.01 s/px gives −1, which becomes 0.
    const double t = std::max(m_timePanOffset + tx * c->timeScale(), 0.0);
    if (m_timeSelectMode == Start)
        m_timeSelectionStartPosition = t;
    else if (m_timeSelectMode == PlayheadOrEnd)
        c->setCurrentPosition(t);
    else
        return;
    // min and fabs keep the range non-negative when the moved edge crosses the fixed one: fixed 5,
    // t = 3 gives start 3, length 2.
    c->setSelectedRange({ std::min(m_fixedEdge, t), std::fabs(t - m_fixedEdge) });
}

void KRWaveViewTimeSelector::currentPositionMarkerDidPan(VNGestureRecognizer&)
{
    auto& r = *m_currentPositionGestureRecognizer;
    const QPointF translation = r.translationInView(nullptr);
    if (r.state() == VNGestureState::Began)
        beginDrag(r.locationInView(nullptr) - translation);
    updateDrag(translation.x());
}
