/*
 * Keeps a copy of the tracked press and the latest event type, stored before each call reaches
 * VNTapHoldButton so anything the base runs during that call already reads them.
 */
#include "KRDragButton.h"

#include <QMouseEvent>

bool KRDragButton::beginTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    m_currentTouch = touch;
    m_currentEvent = event->type();
    return VNTapHoldButton::beginTracking(touch, event);
}

bool KRDragButton::continueTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    m_currentTouch = touch;
    m_currentEvent = event->type();
    return VNTapHoldButton::continueTracking(touch, event);
}

void KRDragButton::endTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    m_currentTouch = touch;
    m_currentEvent = event->type();
    VNTapHoldButton::endTracking(touch, event);
}

void KRDragButton::cancelTracking(QEvent* event)
{
    m_currentEvent = event->type();
    // A cancel brings no touch, so the stored press is cleared.
    m_currentTouch.reset();
    VNTapHoldButton::cancelTracking(event);
}
