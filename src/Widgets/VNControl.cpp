/*
 * Turns left-button press, move and release into the platform's touch sequence: the highlight
 * follows the pointer within a slop margin, subclasses follow the press through the begin,
 * continue, end and cancel hooks, and touch events go to registered targets in registration order.
 * State bits combine highlight, disabled and selected, and each change of them repaints through
 * stateDidChange.
 */
#include "VNControl.h"

#include <QMouseEvent>

VNControl::VNControl(QWidget* parent)
    : QWidget(parent)
{
}

int VNControl::addTarget(Action action, unsigned mask)
{
    // Ids start at 1 and are never reused; removing an unknown id does nothing.
    const int id = m_nextTargetId++;
    m_targets.push_back({ id, std::move(action), mask });
    return id;
}

void VNControl::removeTarget(int id)
{
    std::erase_if(m_targets, [id](const Target& t) { return t.id == id; });
}

void VNControl::sendActions(unsigned events)
{
    // An action may add or remove targets: call a snapshot.
    const auto targets = m_targets;
    for (const auto& target : targets)
        if (target.mask & events)
            target.action(this, events);
}

bool VNControl::hasTargetsFor(unsigned events) const
{
    for (const auto& target : m_targets)
        if (target.mask & events)
            return true;
    return false;
}

unsigned VNControl::state() const
{
    // Example: highlighted and selected while enabled gives 1|4 = 5; disabled adds 2.
    unsigned s = Normal;
    if (m_highlighted)
        s |= Highlighted;
    if (!isEnabled())
        s |= Disabled;
    if (m_selected)
        s |= Selected;
    return s;
}

void VNControl::setHighlighted(bool highlighted)
{
    if (m_highlighted == highlighted)
        return;
    m_highlighted = highlighted;
    stateDidChange();
}

void VNControl::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    stateDidChange();
}

void VNControl::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Enabling or disabling flips the Disabled bit of state(), so the look must refresh.
    if (event->type() == QEvent::EnabledChange)
        stateDidChange();
}

bool VNControl::beginTracking(const VNTouchInfo&, QMouseEvent*) { return true; }

bool VNControl::continueTracking(const VNTouchInfo&, QMouseEvent*) { return true; }

void VNControl::endTracking(const VNTouchInfo&, QMouseEvent*) { }

void VNControl::cancelTracking(QEvent*) { }

VNTouchInfo VNControl::touchFor(QMouseEvent* event)
{
    VNTouchInfo touch;
    touch.location = event->position();
    // previousLocation is the point of the last press, move or release; the press seeds it, so the
    // first touch's previous location equals its location.
    touch.previousLocation = m_lastLocation;
    touch.locationInParent = parentWidget() ? QPointF(mapToParent(event->position())) : event->position();
    m_lastLocation = event->position();
    return touch;
}

bool VNControl::insideWithSlop(const QPointF& p) const
{
    // Example: a 100x40 control counts a point as inside from -70 to 169 across and from -70 to
    // 109 down.
    return rect().adjusted(-kDragSlop, -kDragSlop, kDragSlop, kDragSlop).contains(p.toPoint());
}

void VNControl::mousePressEvent(QMouseEvent* event)
{
    // A second press while one is held is passed on too, so one press owns the control until its
    // release or cancel.
    if (event->button() != Qt::LeftButton || m_pressed || !hitTest(event->position())) {
        // Not ours: let the parent (a strip, a scroll view) have it.
        event->ignore();
        return;
    }
    event->accept();
    m_pressed = true;
    m_lastLocation = event->position();
    m_touchInside = true;
    setHighlighted(true);
    if (sendsTouchEvents())
        sendActions(TouchDown);
    // A false answer stops continueTracking and endTracking for this press; touch events still go
    // out.
    m_tracking = beginTracking(touchFor(event), event);
}

void VNControl::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed) {
        event->ignore();
        return;
    }
    event->accept();
    const bool inside = insideWithSlop(event->position());
    m_touchInside = inside;
    setHighlighted(inside);
    if (sendsTouchEvents())
        sendActions(inside ? TouchDragInside : TouchDragOutside);
    if (m_tracking)
        m_tracking = continueTracking(touchFor(event), event);
}

void VNControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    m_pressed = false;
    const bool inside = insideWithSlop(event->position());
    m_touchInside = inside;
    const VNTouchInfo touch = touchFor(event);
    if (m_tracking)
        endTracking(touch, event);
    m_tracking = false;
    // The highlight is cleared before targets hear the touch up, so they see the control
    // unhighlighted.
    setHighlighted(false);
    if (sendsTouchEvents())
        sendActions(inside ? TouchUpInside : TouchUpOutside);
}

void VNControl::cancelCurrentTouch(QEvent* event)
{
    if (!m_pressed)
        return;
    // Clearing the press makes the release that arrives later be ignored, so no touch up follows
    // the cancel.
    m_pressed = false;
    if (m_tracking)
        cancelTracking(event);
    m_tracking = false;
    setHighlighted(false);
    if (sendsTouchEvents())
        sendActions(TouchCancel);
}

void VNControl::hideEvent(QHideEvent* event)
{
    // A control hidden under a press loses it, as a cancelled touch.
    cancelCurrentTouch(event);
    QWidget::hideEvent(event);
}
