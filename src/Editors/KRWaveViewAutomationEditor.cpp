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
    , _panGestureRecognizer(std::make_unique<KRWaveViewPanGestureRecognizer>(
          [this](VNGestureRecognizer& r) { markDidPan(r); }))
    , _longPressGestureRecognizer(std::make_unique<KRWaveViewLongPressGestureRecognizer>([this](VNGestureRecognizer& r) {
        if (r.state() == VNGestureState::Began)
            markWasPressedForAWhile(r.locationInView(nullptr));
    }))
{
    auto& pan = *_panGestureRecognizer;
    pan.setPriority(kAutomationEditorPriority);
    pan.shouldBegin = [this](VNGestureRecognizer&) {
        auto& r = *_panGestureRecognizer;
        const QPointF start = r.locationInView(nullptr) - r.translationInView(nullptr);
        return KRWaveViewAutomationPolicy::policyWithWaveController(waveController()).markAtLocation(start).has_value();
    };
    auto& press = *_longPressGestureRecognizer;
    press.shouldBegin = [this](VNGestureRecognizer& r) {
        return KRWaveViewAutomationPolicy::policyWithWaveController(waveController())
            .parameterAtLocation(r.locationInView(nullptr))
            .has_value();
    };
    // The right button opens the edit popover; marks are added by holding the left one.
    press.beginsOnSecondaryButton = false;
    for (VNGestureRecognizer* r : { static_cast<VNGestureRecognizer*>(&pan), static_cast<VNGestureRecognizer*>(&press) }) {
        r->shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return false; };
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
    if (!track || !parameter)
        return;
    if (const auto mark = policy.markAtLocation(location)) {
        KRWaveViewAutomationPolicy::registerUndoOfParameter(c, mark->track, mark->parameter);
        mark->track->removeAutomationMarkAtIndex(mark->index, mark->parameter);
        if (mark->track->countOfAutomationMarks(mark->parameter) == 0)
            c->model().setAutomationParameter(mark->parameter, false, mark->track);
    } else {
        const long n = c->trackIndex(track.get());
        KRWaveViewAutomationPolicy::registerUndoOfParameter(c, track, *parameter);
        track->addAutomationMark({ float(c->timeOffset() + location.x() * c->timeScale()), float(policy.valueAtHeight(location.y(), n)) },
            *parameter);
    }
    c->redrawView();
}

void KRWaveViewAutomationEditor::beginDrag(QPointF location)
{
    _panOrigin = location;
    _mark = KRWaveViewAutomationPolicy(waveController()).markAtLocation(location);
    if (_mark)
        KRWaveViewAutomationPolicy::registerUndoOfParameter(waveController(), _mark->track, _mark->parameter);
}

void KRWaveViewAutomationEditor::updateDrag(QPointF translation, QPointF location)
{
    if (!_mark)
        return;
    KRWaveViewController* c = waveController();
    const KRWaveViewAutomationPolicy policy(c);
    const VNTimeRange range = policy.validTimeRangeForMark(*_mark);
    const long n = c->trackIndex(_mark->track.get());
    if (range.duration <= 0 || n < 0)
        return;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const float previous = float(range.location);
    const float next = float(range.end());
    double t = std::max(c->timeOffset() + (_panOrigin.x() + translation.x()) * c->timeScale(), 0.0);
    t = std::clamp(t, range.location + KRWaveViewAutomationPolicy::kNeighbourGap, range.end() - KRWaveViewAutomationPolicy::kNeighbourGap);
    // In single precision the gap may vanish: the nearest time strictly between the neighbours.
    float time = float(t);
    if (_mark->index > 0 && time <= previous)
        time = std::nextafter(previous, kInfinity);
    if (time >= next)
        time = std::nextafter(next, -kInfinity);
    _mark->track->setAutomationMarkAtIndex(_mark->index, { time, float(policy.valueAtHeight(location.y(), n)) }, _mark->parameter);
    c->redrawView();
}

void KRWaveViewAutomationEditor::endDrag() { _mark.reset(); }

void KRWaveViewAutomationEditor::markDidPan(VNGestureRecognizer&)
{
    auto& r = *_panGestureRecognizer;
    const QPointF location = r.locationInView(nullptr);
    const QPointF translation = r.translationInView(nullptr);
    if (r.state() == VNGestureState::Began)
        beginDrag(location - translation);
    updateDrag(translation, location);
    if (r.state() == VNGestureState::Ended || r.state() == VNGestureState::Cancelled)
        endDrag();
}
