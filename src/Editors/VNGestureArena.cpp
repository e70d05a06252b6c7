/*
 * Filters a view's mouse, wheel and touch events and turns them into touch lists for the view's
 * recognizers. A press or touch begin resets every recognizer and starts tracking. Moves reach
 * recognizers that have not failed or been cancelled. A release or touch end delivers the end and
 * resets everything again. A recognizer calls mayBegin to take the gesture. Wheel events are
 * replayed as complete synthetic pinches or pans. Each pass goes in ascending priority over a
 * snapshot and skips recognizers removed in the meantime.
 */
#include "VNGestureArena.h"

#include "VNGestureRecognizer.h"

#include <QMouseEvent>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

VNGestureArena* VNGestureArena::forView(QWidget* view)
{
    // Only a direct child arena counts. A new arena is parented to the view and is destroyed with
    // it.
    if (auto* arena = view->findChild<VNGestureArena*>(QString(), Qt::FindDirectChildrenOnly))
        return arena;
    return new VNGestureArena(view);
}

VNGestureArena::VNGestureArena(QWidget* view)
    : QObject(view)
    , m_view(view)
{
    view->setAttribute(Qt::WA_AcceptTouchEvents);
    view->installEventFilter(this);
}

VNGestureArena::~VNGestureArena()
{
    for (VNGestureRecognizer* r : m_recognizers)
        r->attach(nullptr);
}

void VNGestureArena::addGestureRecognizer(VNGestureRecognizer* recognizer)
{
    // Adding the same recognizer twice does nothing, so no recognizer gets a touch twice in one
    // pass.
    if (std::find(m_recognizers.begin(), m_recognizers.end(), recognizer) != m_recognizers.end())
        return;
    m_recognizers.push_back(recognizer);
    recognizer->attach(this);
}

void VNGestureArena::removeGestureRecognizer(VNGestureRecognizer* recognizer)
{
    std::erase(m_recognizers, recognizer);
    recognizer->attach(nullptr);
}

void VNGestureArena::setUserInteractionEnabled(bool enabled)
{
    m_enabled = enabled;
    // Turning interaction off mid-gesture cancels every recognizer and then runs the end pass,
    // which skips the cancelled ones, resets all of them and stops tracking.
    if (!enabled && m_tracking) {
        for (VNGestureRecognizer* r : ordered())
            if (holds(r))
                r->cancel();
        ended();
    }
}

std::vector<VNGestureRecognizer*> VNGestureArena::ordered() const
{
    std::vector<VNGestureRecognizer*> list = m_recognizers;
    // Lower priority values are served first. The stable sort keeps recognizers of equal priority
    // in the order they were added.
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->priority() < b->priority(); });
    return list;
}

bool VNGestureArena::mayBegin(VNGestureRecognizer& recognizer)
{
    if (!m_enabled)
        return false;
    if (recognizer.shouldBegin && !recognizer.shouldBegin(recognizer))
        return false;
    // Sharing is allowed if either side's simultaneity callback allows it, so only one of the pair
    // needs to define it.
    const auto together = [&recognizer](VNGestureRecognizer& other) {
        return (recognizer.shouldRecognizeSimultaneously && recognizer.shouldRecognizeSimultaneously(recognizer, other))
            || (other.shouldRecognizeSimultaneously && other.shouldRecognizeSimultaneously(other, recognizer));
    };
    for (VNGestureRecognizer* other : m_recognizers) {
        if (other == &recognizer)
            continue;
        const VNGestureState s = other->state();
        // Another recognizer already in Began or Changed that cannot share blocks this one.
        if ((s == VNGestureState::Began || s == VNGestureState::Changed) && !together(*other))
            return false;
    }
    // Only after this recognizer wins are the still-possible rivals that cannot share failed. A
    // refused request fails nobody.
    for (VNGestureRecognizer* other : m_recognizers)
        if (other != &recognizer && other->state() == VNGestureState::Possible && !together(*other))
            other->fail();
    return true;
}

bool VNGestureArena::holds(const VNGestureRecognizer* recognizer) const
{
    return std::find(m_recognizers.begin(), m_recognizers.end(), recognizer) != m_recognizers.end();
}

void VNGestureArena::began(const std::vector<VNTouch>& touches, bool secondary)
{
    m_tracking = true;
    for (VNGestureRecognizer* r : m_recognizers)
        r->reset();
    for (VNGestureRecognizer* r : ordered())
        if (holds(r))
            r->touchesBegan(touches, secondary);
}

void VNGestureArena::moved(const std::vector<VNTouch>& touches)
{
    for (VNGestureRecognizer* r : ordered()) {
        if (!holds(r))
            continue;
        const VNGestureState s = r->state();
        if (s != VNGestureState::Failed && s != VNGestureState::Cancelled)
            r->touchesMoved(touches);
    }
}

void VNGestureArena::ended()
{
    m_tracking = false;
    const std::vector<VNGestureRecognizer*> list = ordered();
    for (VNGestureRecognizer* r : list) {
        if (!holds(r))
            continue;
        const VNGestureState s = r->state();
        if (s != VNGestureState::Failed && s != VNGestureState::Cancelled)
            r->touchesEnded();
    }
    for (VNGestureRecognizer* r : m_recognizers)
        r->reset();
}

void VNGestureArena::wheel(QWheelEvent* event)
{
    // A wheel event is a whole gesture: whatever it fails is possible again afterwards.
    struct ResetAll {
        const std::vector<VNGestureRecognizer*>& list;
        ~ResetAll()
        {
            for (VNGestureRecognizer* r : list)
                r->reset();
        }
    } resetAll { m_recognizers };
    for (VNGestureRecognizer* r : m_recognizers)
        r->reset();
    const QPointF at = event->position();
    QPoint delta = event->angleDelta();
    const Qt::KeyboardModifiers mods = event->modifiers();
    if (mods & Qt::ControlModifier) {
        // A pinch of two fingers 100 points apart, side by side (time) or one above the other
        // (lane height), spreading by kZoomPerNotch per notch.
        const int notches = delta.y() != 0 ? delta.y() : delta.x();
        // One notch up (120) gives a factor of 1.25, spreading the fingers from 100 to 125 points;
        // one notch down brings them to 80.
        const double factor = std::pow(kZoomPerNotch, notches / 120.0);
        const bool vertical = mods & Qt::ShiftModifier;
        const auto pair = [&](double d) {
            const QPointF half = vertical ? QPointF(0, d / 2) : QPointF(d / 2, 0);
            return std::vector<VNTouch> { { 0, at - half }, { 1, at + half } };
        };
        std::vector<VNGestureRecognizer*> pinches;
        for (VNGestureRecognizer* r : ordered())
            if (dynamic_cast<VNPinchGestureRecognizer*>(r))
                pinches.push_back(r);
        // Each phase (begin, a move at the unchanged 100-point spread, a move at the scaled
        // spread, end) goes to every pinch before the next phase. Failed pinches are skipped.
        for (VNGestureRecognizer* r : pinches)
            r->touchesBegan(pair(100), false);
        for (VNGestureRecognizer* r : pinches)
            r->touchesMoved(pair(100));
        for (VNGestureRecognizer* r : pinches)
            if (r->state() != VNGestureState::Failed)
                r->touchesMoved(pair(100 * factor));
        for (VNGestureRecognizer* r : pinches) {
            if (r->state() != VNGestureState::Failed)
                r->touchesEnded();
            r->reset();
        }
        return;
    }
    // A vertical-only wheel with Shift held is turned horizontal, so Shift+wheel scrolls sideways.
    if ((mods & Qt::ShiftModifier) && delta.x() == 0)
        delta = QPoint(delta.y(), 0);
    // One notch scrolls 40 points: an angleDelta of (0, -120) becomes a translation of (0, -40).
    const QPointF translation = QPointF(delta) / 120.0 * kScrollPerNotch;
    for (VNGestureRecognizer* r : ordered()) {
        auto* pan = dynamic_cast<VNPanGestureRecognizer*>(r);
        if (!pan || !pan->acceptsScroll())
            continue;
        // The pointer at rest, then moved by the scroll, then lifted without a fling.
        pan->setScrolling(true);
        pan->touchesBegan({ { 0, at } }, false);
        pan->touchesMoved({ { 0, at + translation } });
        if (pan->state() != VNGestureState::Failed)
            pan->touchesEnded();
        pan->reset();
        pan->setScrolling(false);
    }
}

bool VNGestureArena::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!m_enabled)
            return false;
        // Alt held at the press keeps a second finger for the whole drag; Alt pressed later adds
        // one only while it is held.
        if (event->type() == QEvent::MouseButtonPress && !m_tracking)
            m_secondFinger = mouse->modifiers() & Qt::AltModifier;
        std::vector<VNTouch> touches { { 0, mouse->position() } };
        if (m_secondFinger || (mouse->modifiers() & Qt::AltModifier))
            touches.push_back({ 1, mouse->position() });
        if (event->type() == QEvent::MouseButtonPress && !m_tracking) {
            // Only the left and right buttons start a gesture, and the right one marks it
            // secondary.
            if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)
                began(touches, mouse->button() == Qt::RightButton);
        } else if (event->type() == QEvent::MouseMove && m_tracking) {
            moved(touches);
        } else if (event->type() == QEvent::MouseButtonRelease && m_tracking && mouse->buttons() == Qt::NoButton) {
            ended();
        }
        // Mouse events are consumed even when not acted on, so the view itself never sees them
        // while the arena is enabled.
        return true;
    }
    case QEvent::Wheel:
        if (m_enabled && !m_tracking)
            wheel(static_cast<QWheelEvent*>(event));
        return true;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto* touch = static_cast<QTouchEvent*>(event);
        // Touch input is still consumed while disabled, whereas disabled mouse input passes
        // through to the view.
        if (!m_enabled)
            return true;
        std::vector<VNTouch> touches;
        // Released points are dropped, so a lifted finger leaves the touch list.
        for (const QEventPoint& p : touch->points())
            if (p.state() != QEventPoint::Released)
                touches.push_back({ p.id(), p.position() });
        if (event->type() == QEvent::TouchBegin)
            began(touches, false);
        else if (event->type() == QEvent::TouchUpdate && !touches.empty())
            moved(touches);
        else
            ended();
        // Accepting the touch begin keeps the following touch updates coming to this view.
        event->accept();
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}
