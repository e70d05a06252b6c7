/*
 * Opens the track menu popover from a held press or from the context-menu key. The recognizer's
 * gate uses the playhead and the selection to decide whether a press may begin. Once the press
 * begins, viewDidPressForAWhile maps it to a lane and a time; the key path picks them from the
 * selection instead. Both end in present, which builds the menu and anchors the popover at a point
 * of the wave view.
 */
#include "KRWaveViewMenuPresenter.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewTrackMenuController.h"
#include "UserInterfaceHooks.h"
#include "VNGestureArena.h"
#include "VNNavigationPopoverController.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

KRWaveViewMenuPresenter::KRWaveViewMenuPresenter(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_gestureRecognizer(std::make_unique<KRWaveViewLongPressGestureRecognizer>([this](VNGestureRecognizer& r) {
        if (r.state() == VNGestureState::Began)
            viewDidPressForAWhile(r.locationInView(nullptr));
    }))
{
    auto& r = *m_gestureRecognizer;
    r.minimumPressDuration = 1.0;
    r.shouldBegin = [this](VNGestureRecognizer& g) { return gestureRecognizerShouldBegin(g.locationInView(nullptr)); };
    // Recognizes alongside any other recognizer in the arena.
    r.shouldRecognizeSimultaneously = [](VNGestureRecognizer&, VNGestureRecognizer&) { return true; };
    if (KROpenGLView* view = waveView())
        VNGestureArena::forView(view)->addGestureRecognizer(&r);
}

KRWaveViewMenuPresenter::~KRWaveViewMenuPresenter() = default;

bool KRWaveViewMenuPresenter::gestureRecognizerShouldBegin(QPointF location) const
{
    const KRWaveViewController* c = waveController();
    if (c->animating())
        return false;
    const double ts = c->timeScale();
    // Example: position 10 s, offset 8 s and 0.01 s per pixel put the playhead at x 200; a press
    // at x 220 is 20 away, inside the 32 zone.
    const double playheadX = (c->currentPosition() - c->timeOffset()) / ts;
    if (std::fabs(location.x() - playheadX) < kPlayheadZone)
        return true;
    const VNTimeRange s = c->selectedRange();
    if (KRWaveViewController::isEmptySelection(s))
        return false;
    // Only x is checked against the selection, both ends included; the lane is checked once the
    // press begins.
    return (s.location - c->timeOffset()) / ts <= location.x() && location.x() <= (s.end() - c->timeOffset()) / ts;
}

bool KRWaveViewMenuPresenter::viewDidPressForAWhile(QPointF location)
{
    KRWaveViewController* c = waveController();
    const auto& session = c->model().currentSession();
    // Lane coordinate: with y 150, ruler 30, track offset 60 and lane height 80, (150 - 30 + 60) /
    // 80 = 2.25, which is lane index 2, a quarter of the way down it.
    const double lane = (location.y() - c->geometry().rulerHeight + c->trackOffset()) / c->laneHeight();
    const double index = std::floor(lane);
    // The negated comparison also turns away a NaN index.
    if (!session || !(index >= 0) || index >= double(session->tracks().size()))
        return false;

    const double ts = c->timeScale();
    double position = c->currentPosition();
    if (!(std::fabs(location.x() - (position - c->timeOffset()) / ts) < kPlayheadZone)) {
        // Not near the playhead, so the press is inside the selection: the playhead moves to the
        // pressed time first.
        position = c->timeOffset() + location.x() * ts;
        c->setCurrentPosition(position);
    }
    present(position, lane, location);
    return true;
}

bool KRWaveViewMenuPresenter::contextMenuKeyPressed()
{
    KRWaveViewController* c = waveController();
    const auto& session = c->model().currentSession();
    const long count = session ? long(session->tracks().size()) : 0;
    if (count == 0) {
        UserInterfaceHooks::showStatus(
            QCoreApplication::translate("KRWaveViewMenuPresenter", "There are no tracks: add one first").toStdString());
        return false;
    }
    c->stopAnimation();
    double position = c->currentPosition();
    long index = c->selectedTrackIndex();
    if (const auto segment = c->selectedSegment()) {
        const auto& tracks = session->tracks();
        // The selected segment's lane takes precedence over the selected track; the lane is found
        // by scanning every track's segments for it.
        const auto holder = std::find_if(tracks.begin(), tracks.end(), [&](const auto& track) {
            return std::find(track->segments().begin(), track->segments().end(), segment) != track->segments().end();
        });
        if (holder != tracks.end())
            index = long(holder - tracks.begin());
        const VNTimeRange r = segment->range();
        if (!(r.location <= position && position <= r.end())) {
            position = r.location;
            c->setCurrentPosition(position);
        }
    }
    if (index < 0)
        index = std::clamp(long(std::floor(std::max(0.0, c->trackOffset()) / c->laneHeight())), 0L, count - 1);
    // The view is scrolled before the location is computed, because the location reads the offsets
    // the reveals leave.
    c->revealLane(index);
    c->revealTime(position);
    const double lane = double(index) + 0.5;
    const QPointF location((position - c->timeOffset()) / c->timeScale(),
        c->geometry().rulerHeight + lane * c->laneHeight() - c->trackOffset());
    present(position, lane, location);
    return true;
}

void KRWaveViewMenuPresenter::present(double position, double lane, QPointF location)
{
    KRWaveViewController* c = waveController();
    auto* menu = new KRWaveViewTrackMenuController(c);
    menu->setPosition(position);
    // One minus the fractional part: lane 2.25 gives 0.75, and a lane's middle gives 0.5.
    menu->setNormalizedValue(1 - (float(lane) - std::floor(float(lane))));
    m_menu = menu;

    const auto popover = VNNavigationPopoverController::create(menu);
    popover->setOptimizesSize(true);
    KROpenGLView* view = waveView();
    VNViewController* root = VNViewController::rootViewController();
    QWidget* host = root && root->isViewLoaded() ? root->view() : (view ? view->window() : nullptr);
    // Without a host or the wave view, the menu is built and recorded but no popover is shown.
    if (!host || !view)
        return;
    // The location is in device pixels; dividing by the ratio gives the widget's points, which are
    // then mapped through global coordinates into the host.
    const QPointF at = host->mapFromGlobal(view->mapToGlobal(location / KRWaveViewScaleFactor(view)));
    popover->presentPopoverFromRect(QRectF(at, QSizeF(1, 1)), host, VNPopoverController::ArrowAny, true);
}
