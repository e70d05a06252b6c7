/*
 * Turns gestures on the wave view into automation edits: a long press that begins on a curve adds
 * or removes a mark, and a pan that begins on a mark drags it. Both recognizers join the view's
 * gesture arena at priority 1 and refuse to run alongside another recognizer. Their shouldBegin
 * checks ask a fresh KRWaveViewAutomationPolicy whether the start point hits a curve or a mark. A
 * drag runs beginDrag, then updateDrag on every callback, then endDrag, and m_mark holds the
 * dragged mark's handle from begin to end. Undo is registered once per press or drag, before the
 * first change.
 */
#include "KRWaveViewAutomationEditor.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundTrack.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "VNGestureArena.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// After the segment editor's drag, before the time selector's and scrolling.
constexpr int kAutomationEditorPriority = 1;

} // namespace

KRWaveViewAutomationEditor::KRWaveViewAutomationEditor(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_panGestureRecognizer(
          std::make_unique<KRWaveViewPanGestureRecognizer>([this](VNGestureRecognizer& r) { markDidPan(r); }))
    , m_longPressGestureRecognizer(
          std::make_unique<KRWaveViewLongPressGestureRecognizer>([this](VNGestureRecognizer& r) {
              // Only the Began callback acts, so holding longer or releasing changes nothing more.
              if (r.state() == VNGestureState::Began)
                  markWasPressedForAWhile(r.locationInView(nullptr));
          }))
{
    auto& pan = *m_panGestureRecognizer;
    pan.setPriority(kAutomationEditorPriority);
    pan.shouldBegin = [this](VNGestureRecognizer&) {
        auto& r = *m_panGestureRecognizer;
        // The drag's start is the current location less the translation; that point, not where the
        // pointer is now, must lie on a mark.
        const QPointF start = r.locationInView(nullptr) - r.translationInView(nullptr);
        return KRWaveViewAutomationPolicy::policyWithWaveController(waveController()).markAtLocation(start).has_value();
    };
    auto& press = *m_longPressGestureRecognizer;
    press.shouldBegin = [this](VNGestureRecognizer& r) {
        return KRWaveViewAutomationPolicy::policyWithWaveController(waveController())
            .parameterAtLocation(r.locationInView(nullptr))
            .has_value();
    };
    // The right button opens the edit popover; marks are added by holding the left one.
    press.beginsOnSecondaryButton = false;
    for (VNGestureRecognizer* r :
        { static_cast<VNGestureRecognizer*>(&pan), static_cast<VNGestureRecognizer*>(&press) }) {
        // Returning false for every pair keeps either recognizer from running at the same time as
        // any other.
        r->shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return false; };
        // Without a view the recognizers are made but never added, so no gesture reaches the
        // editor.
        if (KROpenGLView* view = waveView())
            VNGestureArena::forView(view)->addGestureRecognizer(r);
    }
}

KRWaveViewAutomationEditor::~KRWaveViewAutomationEditor() = default;

void KRWaveViewAutomationEditor::markWasPressedForAWhile(QPointF location)
{
    KRWaveViewController* c = waveController();
    const KRWaveViewAutomationPolicy policy(c);
    const auto track = policy.busAtLocation(location);
    const auto parameter = policy.parameterAtLocation(location);
    // Returns without change unless the point is on a lane and within the hit zone of a curve.
    if (!track || !parameter)
        return;
    // A mark under the point takes precedence: the press removes it instead of adding one.
    if (const auto mark = policy.markAtLocation(location)) {
        KRWaveViewAutomationPolicy::registerUndoOfParameter(c, mark->track, mark->parameter);
        mark->track->removeAutomationMarkAtIndex(mark->index, mark->parameter);
        // Removing the last mark also switches the parameter's automation off through the model.
        if (mark->track->countOfAutomationMarks(mark->parameter) == 0)
            c->model().setAutomationParameter(mark->parameter, false, mark->track);
    } else {
        const long n = c->trackIndex(track.get());
        KRWaveViewAutomationPolicy::registerUndoOfParameter(c, track, *parameter);
        // Example: time offset 10 s, time scale 0.01 s per pixel and x = 200 give a mark at 12 s;
        // a press a quarter of the way down the lane gives value 0.75.
        track->addAutomationMark(
            { float(c->timeOffset() + location.x() * c->timeScale()), float(policy.valueAtHeight(location.y(), n)) },
            *parameter);
    }
    c->redrawView();
}

void KRWaveViewAutomationEditor::beginDrag(QPointF location)
{
    m_panOrigin = location;
    // m_mark stays empty when the drag starts off a mark, and every later update then returns at
    // once.
    m_mark = KRWaveViewAutomationPolicy(waveController()).markAtLocation(location);
    if (m_mark)
        KRWaveViewAutomationPolicy::registerUndoOfParameter(waveController(), m_mark->track, m_mark->parameter);
}

void KRWaveViewAutomationEditor::updateDrag(QPointF translation, QPointF location)
{
    if (!m_mark)
        return;
    KRWaveViewController* c = waveController();
    const KRWaveViewAutomationPolicy policy(c);
    // The range runs between the neighbouring marks' times; a first or last mark is bounded by
    // plus or minus 1e10 seconds on its open side.
    const VNTimeRange range = policy.validTimeRangeForMark(*m_mark);
    const long n = c->trackIndex(m_mark->track.get());
    // A zero-length range (the handle no longer resolves) or a track no longer in the session
    // stops the update.
    if (range.duration <= 0 || n < 0)
        return;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const float previous = float(range.location);
    const float next = float(range.end());
    // The time follows the original press point moved by the translation, and is never below 0.
    double t = std::max(c->timeOffset() + (m_panOrigin.x() + translation.x()) * c->timeScale(), 0.0);
    // Example: neighbours at 2 s and 3 s allow only times from 2 s plus kNeighbourGap to 3 s minus
    // it.
    t = std::clamp(t, range.location + KRWaveViewAutomationPolicy::kNeighbourGap,
        range.end() - KRWaveViewAutomationPolicy::kNeighbourGap);
    // In single precision the gap may vanish: the nearest time strictly between the neighbours.
    float time = float(t);
    // Only a mark with a left neighbour is pushed past it.
    if (m_mark->index > 0 && time <= previous)
        time = std::nextafter(previous, kInfinity);
    if (time >= next)
        time = std::nextafter(next, -kInfinity);
    // The value follows the pointer's current height, clamped to 0 to 1 by valueAtHeight.
    m_mark->track->setAutomationMarkAtIndex(
        m_mark->index, { time, float(policy.valueAtHeight(location.y(), n)) }, m_mark->parameter);
    c->redrawView();
}

void KRWaveViewAutomationEditor::endDrag() { m_mark.reset(); }

void KRWaveViewAutomationEditor::markDidPan(VNGestureRecognizer&)
{
    auto& r = *m_panGestureRecognizer;
    const QPointF location = r.locationInView(nullptr);
    const QPointF translation = r.translationInView(nullptr);
    // beginDrag gets the press point, not the current location.
    if (r.state() == VNGestureState::Began)
        beginDrag(location - translation);
    // Runs on every callback, including the last, so an ended drag still applies its final
    // translation before the handle is cleared.
    updateDrag(translation, location);
    if (r.state() == VNGestureState::Ended || r.state() == VNGestureState::Cancelled)
        endDrag();
}
