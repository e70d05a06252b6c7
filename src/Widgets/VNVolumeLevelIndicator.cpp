/*
 * Polls a data source once per display frame and shows the level as a bar rising from the bottom
 * edge of the meter. A model-state provider and an updating flag, both shared by every meter, gate
 * each poll along with the meter's own data source and visibility. startUpdating builds the
 * display link and two child views, and stopUpdating destroys them. setValue stores the level and
 * redraws only while part of the meter lies inside its window. redraw and resizeEvent size the bar
 * to the clamped level.
 */
#include "VNVolumeLevelIndicator.h"

#include "VNDisplayLink.h"
#include "VNVolumeLevelIndicatorDataSource.h"

#include <algorithm>
#include <cmath>

namespace {

// A function-local static is created on first call, so it exists before any caller uses it; it
// stays empty until setModelStateProvider installs a provider.
std::function<VNVolumeLevelIndicator::ModelState()>& modelState()
{
    static std::function<VNVolumeLevelIndicator::ModelState()> provider;
    return provider;
}

bool g_updatingDisabled = false;

} // namespace

void VNVolumeLevelIndicator::setModelStateProvider(std::function<ModelState()> provider)
{
    modelState() = std::move(provider);
}

void VNVolumeLevelIndicator::disableUpdating() { g_updatingDisabled = true; }

void VNVolumeLevelIndicator::enableUpdating() { g_updatingDisabled = false; }

VNVolumeLevelIndicator::VNVolumeLevelIndicator(QWidget* parent)
    : VNImageView(parent)
{
}

VNVolumeLevelIndicator::~VNVolumeLevelIndicator()
{
    // With the source cleared first, any frame that fires during teardown returns early at the
    // data-source check.
    m_dataSource = nullptr;
    stopUpdating();
}

void VNVolumeLevelIndicator::startUpdating()
{
    // A second call while updating returns here, so no second link or second pair of views is
    // made.
    if (m_displayLink)
        return;
    m_displayLink = std::make_unique<VNDisplayLink>([this] { displayLinkDidFire(); });
    m_backgroundView = new VNImageView(image(), this);
    if (m_isMainVolume) {
        m_barView = new VNImageView(highlightedImage(), this);
    } else {
        m_barView = new VNImageView(this);
        QPalette palette = m_barView->palette();
        palette.setColor(QPalette::Window, QColor::fromRgbF(0, 1, 0, 0.3f));
        m_barView->setPalette(palette);
        m_barView->setAutoFillBackground(true);
    }
    // Until the first redraw the bar hangs from the top, as the platform's meter does.
    m_barView->setGeometry(0, 0, width(), int(std::clamp(std::isfinite(m_value) ? m_value : 0.0, 0.0, 1.0) * height()));
    m_backgroundView->setGeometry(rect());
    m_backgroundView->show();
    m_barView->show();
}

void VNVolumeLevelIndicator::stopUpdating()
{
    m_displayLink.reset();
    delete m_backgroundView;
    m_backgroundView = nullptr;
    delete m_barView;
    m_barView = nullptr;
}

void VNVolumeLevelIndicator::setValue(double value, bool)
{
    m_value = value;
    if (isVisibleInWindow())
        redraw();
}

bool VNVolumeLevelIndicator::isVisibleInWindow() const
{
    if (!isVisible() || !parentWidget())
        return false;
    const QWidget* w = window();
    // The meter's rectangle in window coordinates: any overlap counts, so a meter scrolled partly
    // out of the window still polls.
    const QRect inWindow(mapTo(w, QPoint(0, 0)), size());
    return inWindow.intersects(w->rect());
}

void VNVolumeLevelIndicator::displayLinkDidFire()
{
    // Cheapest checks first: a stopped model costs nothing.
    const ModelState model = modelState() ? modelState()() : ModelState {};
    if (!model.hasCurrentSession || model.isSavingSession || g_updatingDisabled || !m_dataSource || !isVisibleInWindow()
        || !model.playing)
        return;
    setValue(double(m_dataSource->currentValueForVolumeLevelIndicator(this)), true);
}

void VNVolumeLevelIndicator::redraw()
{
    const double h = height();
    // A source answering out of range (or not a number) must not throw the bar off the meter.
    const double level = std::isfinite(m_value) ? std::clamp(m_value, 0.0, 1.0) : 0.0;
    if (m_backgroundView)
        m_backgroundView->setGeometry(rect());
    if (m_barView)
        m_barView->setGeometry(QRectF(0, (1.0 - level) * h, width(), level * h).toRect());
}

void VNVolumeLevelIndicator::resizeEvent(QResizeEvent* event)
{
    VNImageView::resizeEvent(event);
    redraw();
}
