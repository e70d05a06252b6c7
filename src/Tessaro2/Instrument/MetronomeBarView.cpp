/*
 * Draws a dark strip with a narrow orange bar that sweeps from one side to the other, each full
 * sweep lasting one interval from the interval source. startAnimating() starts the first sweep.
 * Each sweep's end, delivered through the event loop, either starts the next sweep in the opposite
 * direction or, once animating is off, eases the bar back to the middle. Only one
 * QVariantAnimation exists at a time; it is held in m_animation and replaced by each animateTo().
 */
#include "MetronomeBarView.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kBarWidth = 10;
}

MetronomeBarView::MetronomeBarView(QWidget* parent)
    : QWidget(parent)
    , m_barView(new QWidget(this))
{
    setObjectName("metronomeView");
    setAccessibleName(tr("Beat sweep"));
    setMinimumHeight(24);
    setMaximumHeight(48);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0x26, 0x29, 0x2e));
    setPalette(palette);
    m_barView->setObjectName("barView");
    m_barView->setAutoFillBackground(true);
    QPalette bar = m_barView->palette();
    bar.setColor(QPalette::Window, QColor(0xf0, 0xa0, 0x30));
    m_barView->setPalette(bar);
    m_barView->resize(kBarWidth, height());
}

double MetronomeBarView::interval() const
{
    const double seconds = m_intervalSource ? m_intervalSource() : 0;
    // No source, or a source giving zero, a negative or a non-finite time, falls back to half a
    // second.
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.5;
}

MetronomeBarView::Sweep MetronomeBarView::sweepFrom(double x, double width, double barWidth, double interval)
{
    const double travel = width - barWidth;
    // With no room to move, the bar stays centred and the sweep takes no time.
    if (travel <= 0)
        return { width * 0.5, 0 };
    // A bar left of the middle sweeps to the right edge. With width 200, bar 10 and interval 1 s,
    // the bar goes from centre 100 to 5 in 0.5 s, then from 5 to 195 in the full 1 s.
    if (x < width * 0.5)
        return { width - barWidth * 0.5, interval * (width - x - barWidth * 0.5) / travel };
    return { barWidth * 0.5, interval * (x - barWidth * 0.5) / travel };
}

void MetronomeBarView::startAnimating()
{
    if (m_animating)
        return;
    m_animating = true;
    m_phase = 0;
    // At rest the bar stands in the middle, also before the view was first laid out.
    if (!m_animation)
        m_barView->setGeometry((width() - kBarWidth) / 2, 0, kBarWidth, height());
    animateMovement();
}

double MetronomeBarView::barCenterX() const { return m_barView->x() + m_barView->width() * 0.5; }

void MetronomeBarView::animateMovement()
{
    const Sweep sweep = sweepFrom(barCenterX(), width(), m_barView->width(), interval());
    animateTo(sweep.targetX, sweep.seconds, false, true);
}

void MetronomeBarView::animateCenter() { animateTo(width() * 0.5, interval(), true, false); }

void MetronomeBarView::movementAnimationDidStop()
{
    if (m_animating) {
        // Counts the sweeps made since startAnimating().
        ++m_phase;
        animateMovement();
    } else {
        animateCenter();
    }
}

void MetronomeBarView::animateTo(double centerX, double seconds, bool easeOut, bool thenContinue)
{
    if (m_animation) {
        // Disconnected first so the replaced animation no longer moves the bar or reports its end
        // here.
        m_animation->disconnect(this);
        m_animation->stop();
        m_animation->deleteLater();
    }
    m_targetX = centerX;
    m_seconds = seconds;
    const double fromX = m_barView->x();
    const double toX = centerX - m_barView->width() * 0.5;
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(fromX);
    animation->setEndValue(toX);
    // A sweep of no length still ends through the event loop, so a view with no room
    // never turns its sweeps into a busy loop.
    animation->setDuration(std::max(1, int(std::lround(seconds * 1000))));
    animation->setEasingCurve(easeOut ? QEasingCurve::OutQuad : QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { m_barView->move(int(std::lround(value.toDouble())), 0); });
    if (thenContinue)
        connect(
            animation, &QVariantAnimation::finished, this, [this] { movementAnimationDidStop(); },
            Qt::QueuedConnection);
    m_animation = animation;
    animation->start();
}

void MetronomeBarView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_barView->resize(kBarWidth, height());
    // Before any animation has run, the bar stays centred on resize.
    if (!m_animation)
        m_barView->move((width() - kBarWidth) / 2, 0);
}
