/*
 * Draws a ring of spokes that fade behind a moving bright head. A timer advances m_step and
 * repaints, and starting or stopping shows or hides the widget along with the timer.
 */
#include "VNActivityIndicator.h"

#include <QPainter>
#include <QTimer>

namespace {
constexpr int kSpokes = 12;
}

VNActivityIndicator::VNActivityIndicator(QWidget* parent)
    : QWidget(parent)
    , m_timer(new QTimer(this))
{
    // 1000 / 12 gives 83 ms per step, so the head goes round in about 996 ms.
    m_timer->setInterval(1000 / kSpokes);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
    // Clicks pass through to whatever lies beneath the indicator.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void VNActivityIndicator::startAnimating()
{
    m_timer->start();
    show();
}

void VNActivityIndicator::stopAnimating()
{
    m_timer->stop();
    hide();
}

bool VNActivityIndicator::isAnimating() const { return m_timer->isActive(); }

void VNActivityIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(Qt::white, side / 10.0, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // Counts the steps since spoke i was the head, and adding kSpokes keeps it non-negative:
        // at step 2, spoke 5 gives (2 - 5 + 12) % 12 = 9.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor color(Qt::white);
        // Alpha falls from 1 at age 0 to 1 - 0.75 * 11 / 12 ≈ 0.31 at age 11.
        color.setAlphaF(float(1.0 - 0.75 * age / kSpokes));
        pen.setColor(color);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        painter.restore();
    }
}
