/*
 * Turns a press held in place for minimumPressDuration into a LongPressEvent. A press starts a
 * single-shot timer, and moving beyond allowableMovement or releasing stops it. The timeout sends
 * the event and then cancels the touch.
 */
#include "VNTapHoldButton.h"

#include "VNAnimation.h"

#include <QLineF>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>

VNTapHoldButton::VNTapHoldButton(QWidget* parent)
    : VNButton(parent)
    , m_holdTimer(new QTimer(this))
{
    m_holdTimer->setSingleShot(true);
    connect(m_holdTimer, &QTimer::timeout, this, &VNTapHoldButton::longPressHappened);
}

void VNTapHoldButton::mousePressEvent(QMouseEvent* event)
{
    VNButton::mousePressEvent(event);
    // Only presses the base button accepted start the hold timer.
    if (!event->isAccepted())
        return;
    m_pressLocation = event->position();
    // The duration is scaled by the animation time scale; 0.5 s at scale 1 gives 500 ms.
    m_holdTimer->start(int(std::lround(m_minimumPressDuration * 1000 * VNAnimation::timeScale())));
}

void VNTapHoldButton::mouseMoveEvent(QMouseEvent* event)
{
    if (m_holdTimer->isActive() && QLineF(m_pressLocation, event->position()).length() > m_allowableMovement)
        m_holdTimer->stop(); // moved too far: not a hold
    VNButton::mouseMoveEvent(event);
}

void VNTapHoldButton::mouseReleaseEvent(QMouseEvent* event)
{
    m_holdTimer->stop();
    VNButton::mouseReleaseEvent(event);
}

void VNTapHoldButton::longPressHappened()
{
    sendActions(LongPressEvent);
    // A synthetic Leave event cancels the current touch, so no touch-up follows the hold.
    QEvent cancel(QEvent::Leave);
    cancelCurrentTouch(&cancel);
}
