/*
 * Drives a gesture state machine and four recognizers (tap, long press, pan and pinch), which the
 * arena feeds through touchesBegan, touchesMoved and touchesEnded, then reset. The base class
 * keeps the latest touches and the centroid where they went down. Subclasses use movement, a timer
 * or a second touch to decide whether to fail or to ask the arena through tryToBegin or
 * tryToRecognize. Only setState calls the target action; fail and the arena's refusals set the
 * state directly, so failing calls no action. Pan and pinch read the main run loop's clock to work
 * out velocities.
 */
#include "VNGestureRecognizer.h"

#include "MainRunLoop.h"
#include "VNGestureArena.h"

#include <cmath>

namespace {

// Averages the touch positions; an empty list gives the origin instead of dividing by zero. For
// example, touches at (0,0) and (10,4) give (5,2).
QPointF centroid(const std::vector<VNTouch>& touches)
{
    if (touches.empty())
        return {};
    QPointF sum;
    for (const VNTouch& t : touches)
        sum += t.position;
    return sum / double(touches.size());
}

double distanceBetween(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

} // namespace

VNGestureRecognizer::~VNGestureRecognizer()
{
    // m_arena is a QPointer, so an arena destroyed first reads as null here and the call is
    // skipped.
    if (m_arena)
        m_arena->removeGestureRecognizer(this);
}

QWidget* VNGestureRecognizer::view() const { return m_arena ? m_arena->view() : nullptr; }

QPointF VNGestureRecognizer::mapToView(QPointF point, QWidget* target) const
{
    QWidget* own = view();
    // A null target, a detached recognizer or the recognizer's own view leave the point unchanged;
    // any other widget is reached through global screen coordinates.
    if (!target || !own || target == own)
        return point;
    return target->mapFromGlobal(own->mapToGlobal(point));
}

QPointF VNGestureRecognizer::locationInView(QWidget* target) const { return mapToView(centroid(m_touches), target); }

QPointF VNGestureRecognizer::locationOfTouch(std::size_t index, QWidget* target) const
{
    // An index past the last touch gives a default QPointF rather than reading out of range.
    return index < m_touches.size() ? mapToView(m_touches[index].position, target) : QPointF();
}

void VNGestureRecognizer::touchesBegan(const std::vector<VNTouch>& touches, bool)
{
    m_touches = touches;
    // Pan's translation and the tap, long-press and pan movement limits all measure from this
    // start centroid; the base class ignores the secondary-button flag.
    m_startLocation = centroid(touches);
}

void VNGestureRecognizer::touchesMoved(const std::vector<VNTouch>& touches) { m_touches = touches; }

void VNGestureRecognizer::touchesEnded()
{
    // Only a gesture that has begun ends, with an action call; a recognizer still Possible stays
    // Possible until reset.
    if (m_state == VNGestureState::Began || m_state == VNGestureState::Changed)
        setState(VNGestureState::Ended);
}

void VNGestureRecognizer::cancel()
{
    // An active gesture is cancelled with an action call; a Possible one fails with none; Ended,
    // Cancelled and Failed stay as they are.
    if (m_state == VNGestureState::Began || m_state == VNGestureState::Changed)
        setState(VNGestureState::Cancelled);
    else if (m_state == VNGestureState::Possible)
        m_state = VNGestureState::Failed;
}

void VNGestureRecognizer::reset()
{
    // m_startLocation is kept; the next touchesBegan overwrites it.
    m_state = VNGestureState::Possible;
    m_touches.clear();
}

bool VNGestureRecognizer::tryToBegin()
{
    // Only a Possible recognizer can begin, so a second call after Began answers false without
    // calling the action again.
    if (m_state != VNGestureState::Possible)
        return false;
    // Having no arena counts as a refusal; a refusal fails the recognizer silently.
    if (!m_arena || !m_arena->mayBegin(*this)) {
        m_state = VNGestureState::Failed;
        return false;
    }
    setState(VNGestureState::Began);
    return true;
}

// The same arbitration as tryToBegin, but it jumps straight to Ended for one-shot recognizers such
// as the tap.
bool VNGestureRecognizer::tryToRecognize()
{
    if (m_state != VNGestureState::Possible)
        return false;
    if (!m_arena || !m_arena->mayBegin(*this)) {
        m_state = VNGestureState::Failed;
        return false;
    }
    setState(VNGestureState::Ended);
    return true;
}

void VNGestureRecognizer::setState(VNGestureState state)
{
    // The state is stored before the action runs, so the action reads the new state.
    m_state = state;
    if (m_action)
        m_action(*this);
}

// Tap ----------------------------------------------------------------------------------

void VNTapGestureRecognizer::touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton)
{
    // The base call comes first so the touches and start point are recorded even when the tap then
    // fails.
    VNGestureRecognizer::touchesBegan(touches, secondaryButton);
    if (secondaryButton)
        fail();
}

void VNTapGestureRecognizer::touchesMoved(const std::vector<VNTouch>& touches)
{
    VNGestureRecognizer::touchesMoved(touches);
    // More than 10 points from the start fails the tap: for example, (0,0) to (8,7) is about 10.6
    // points.
    if (state() == VNGestureState::Possible && distanceBetween(centroid(touches), m_startLocation) > 10)
        fail();
}

void VNTapGestureRecognizer::touchesEnded()
{
    // A tap is recognized only on lift and only while still Possible; it never passes through
    // Began, so the base touchesEnded would do nothing.
    if (state() == VNGestureState::Possible)
        tryToRecognize();
}

// Long press ------------------------------------------------------------------------------

VNLongPressGestureRecognizer::~VNLongPressGestureRecognizer() { stopTimer(); }

void VNLongPressGestureRecognizer::stopTimer()
{
    if (m_timer)
        m_timer->invalidate();
    // The pointer is dropped even without a live timer, so m_timer is null after every stop.
    m_timer.reset();
}

void VNLongPressGestureRecognizer::touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton)
{
    VNGestureRecognizer::touchesBegan(touches, secondaryButton);
    // Stopping an earlier timer first keeps a repeated touchesBegan from leaving two pending
    // timers.
    stopTimer();
    if (secondaryButton) {
        // The secondary button decides at once, with no timer: it either asks to begin or fails.
        if (beginsOnSecondaryButton)
            tryToBegin();
        else
            fail();
        return;
    }
    // The callback captures this; the destructor and every stop path invalidate the timer before
    // the recognizer goes.
    m_timer = MainRunLoop::main().scheduleTimer(minimumPressDuration, false, [this](Timer&) {
        m_timer.reset();
        // The callback re-checks the state and touches because movement may have failed the press,
        // or reset may have cleared the touches, before the timer fired.
        if (state() == VNGestureState::Possible && !m_touches.empty())
            tryToBegin();
    });
}

void VNLongPressGestureRecognizer::touchesMoved(const std::vector<VNTouch>& touches)
{
    VNGestureRecognizer::touchesMoved(touches);
    if (state() == VNGestureState::Possible) {
        // Moving past allowableMovement before the timer fires stops it and fails the press.
        if (distanceBetween(centroid(touches), m_startLocation) > allowableMovement) {
            stopTimer();
            fail();
        }
    } else if (state() == VNGestureState::Began || state() == VNGestureState::Changed) {
        // Once begun, every move reports Changed through the action.
        setState(VNGestureState::Changed);
    }
}

void VNLongPressGestureRecognizer::touchesEnded()
{
    // The timer is stopped first, so a lift before the minimum duration leaves the press Possible
    // and calls no action.
    stopTimer();
    VNGestureRecognizer::touchesEnded();
}

// Pan ---------------------------------------------------------------------------------------

QPointF VNPanGestureRecognizer::translationInView(QWidget*) const { return centroid(m_touches) - m_translationOrigin; }

void VNPanGestureRecognizer::setTranslation(QPointF translation, QWidget*)
{
    // Moves the origin so the current translation equals the given one: a centroid of (50,20) with
    // a translation of (0,0) puts the origin at (50,20).
    m_translationOrigin = centroid(m_touches) - translation;
}

QPointF VNPanGestureRecognizer::velocityInView(QWidget*) const { return m_velocity; }

void VNPanGestureRecognizer::touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton)
{
    VNGestureRecognizer::touchesBegan(touches, secondaryButton);
    m_translationOrigin = m_startLocation;
    m_velocity = {};
    // The sample history restarts with the start point at the current time.
    m_samples.assign(1, { MainRunLoop::main().now(), m_startLocation });
    if (secondaryButton)
        fail();
}

void VNPanGestureRecognizer::touchesMoved(const std::vector<VNTouch>& touches)
{
    VNGestureRecognizer::touchesMoved(touches);
    const double now = MainRunLoop::main().now();
    m_samples.push_back({ now, centroid(touches) });
    // Drops samples older than 0.1 s but always keeps at least two for the velocity.
    while (m_samples.size() > 2 && m_samples.front().time < now - 0.1)
        m_samples.erase(m_samples.begin());
    if (state() == VNGestureState::Possible) {
        // While scrolling, any nonzero movement begins the pan; otherwise it must reach
        // kPanHysteresis, so a 3-point move stays Possible.
        if (distanceBetween(centroid(touches), m_startLocation) >= (m_scrolling ? 1e-9 : kPanHysteresis))
            tryToBegin();
    } else if (state() == VNGestureState::Began || state() == VNGestureState::Changed) {
        setState(VNGestureState::Changed);
    }
}

void VNPanGestureRecognizer::touchesEnded()
{
    const double now = MainRunLoop::main().now();
    // Unlike touchesMoved, this removes every stale sample, so pausing longer than 0.1 s before
    // lifting leaves fewer than two samples and a zero velocity.
    std::erase_if(m_samples, [now](const Sample& s) { return s.time < now - 0.1; });
    m_velocity = {};
    if (m_samples.size() >= 2) {
        const double dt = m_samples.back().time - m_samples.front().time;
        if (dt > 0)
            m_velocity = (m_samples.back().location - m_samples.front().location) / dt;
    }
    // The velocity is set before the base call so the action reads it on Ended.
    VNGestureRecognizer::touchesEnded();
}

// Pinch -------------------------------------------------------------------------------------

double VNPinchGestureRecognizer::distance() const
{
    // Only the first two touches count; with fewer, the distance is 0.
    return m_touches.size() >= 2 ? distanceBetween(m_touches[0].position, m_touches[1].position) : 0;
}

double VNPinchGestureRecognizer::scale() const
{
    const double d = distance();
    // A base distance of 100 and a current distance of 150 at base scale 1 give 1.5; if either
    // distance is 0, the result stays at the base scale.
    return m_baseDistance > 0 && d > 0 ? m_baseScale * d / m_baseDistance : m_baseScale;
}

void VNPinchGestureRecognizer::setScale(double scale)
{
    m_baseScale = scale;
    // Rebases at the current distance, so later scales continue from the given value.
    m_baseDistance = distance();
}

void VNPinchGestureRecognizer::touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton)
{
    VNGestureRecognizer::touchesBegan(touches, secondaryButton);
    m_baseScale = 1;
    m_baseDistance = distance();
    m_velocity = 0;
    m_lastScale = 1;
    m_lastTime = MainRunLoop::main().now();
    if (secondaryButton)
        fail();
}

void VNPinchGestureRecognizer::touchesMoved(const std::vector<VNTouch>& touches)
{
    VNGestureRecognizer::touchesMoved(touches);
    // A pinch that went down with one finger captures its base distance at the first move that has
    // two.
    if (m_baseDistance <= 0)
        m_baseDistance = distance();
    const double now = MainRunLoop::main().now();
    const double s = scale();
    // The velocity is updated only when the clock has moved forward, which avoids dividing by
    // zero.
    if (now > m_lastTime)
        m_velocity = (s - m_lastScale) / (now - m_lastTime);
    m_lastScale = s;
    m_lastTime = now;
    if (state() == VNGestureState::Possible) {
        // The pinch begins only with two touches. An action that calls setScale on Began changes
        // scale(), so it is read again to keep that rebase out of the next velocity.
        if (m_touches.size() >= 2 && tryToBegin())
            m_lastScale = scale();
    } else if (state() == VNGestureState::Began || state() == VNGestureState::Changed) {
        setState(VNGestureState::Changed);
    }
}

void VNPinchGestureRecognizer::touchesEnded() { VNGestureRecognizer::touchesEnded(); }
