#include "KRWaveViewMenuPresenter.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "KRWaveViewTrackMenuController.h"
#include "VNGestureArena.h"
#include "VNNavigationPopoverController.h"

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
    const double playheadX = (c->currentPosition() - c->timeOffset()) / ts;
    if (std::fabs(location.x() - playheadX) < kPlayheadZone)
        return true;
    const VNTimeRange s = c->selectedRange();
    if (KRWaveViewController::isEmptySelection(s))
        return false;
    return (s.location - c->timeOffset()) / ts <= location.x() && location.x() <= (s.end() - c->timeOffset()) / ts;
}

bool KRWaveViewMenuPresenter::viewDidPressForAWhile(QPointF location)
{
    KRWaveViewController* c = waveController();
    const auto& session = c->model().currentSession();
    const double lane = (location.y() - c->geometry().rulerHeight + c->trackOffset()) / c->laneHeight();
    const double index = std::floor(lane);
    if (!session || !(index >= 0) || index >= double(session->tracks().size()))
        return false;

    const double ts = c->timeScale();
    double position = c->currentPosition();
    if (!(std::fabs(location.x() - (position - c->timeOffset()) / ts) < kPlayheadZone)) {
        position = c->timeOffset() + location.x() * ts;
        c->setCurrentPosition(position);
    }

    auto* menu = new KRWaveViewTrackMenuController(c);
    menu->setPosition(position);
    menu->setNormalizedValue(1 - (float(lane) - std::floor(float(lane))));
    m_menu = menu;

    const auto popover = VNNavigationPopoverController::create(menu);
    popover->setOptimizesSize(true);
    KROpenGLView* view = waveView();
    VNViewController* root = VNViewController::rootViewController();
    QWidget* host = root && root->isViewLoaded() ? root->view() : (view ? view->window() : nullptr);
    if (!host || !view)
        return true;
    const QPointF at = host->mapFromGlobal(view->mapToGlobal(location / KRWaveViewScaleFactor(view)));
    popover->presentPopoverFromRect(QRectF(at, QSizeF(1, 1)), host, VNPopoverController::ArrowAny, true);
    return true;
}
