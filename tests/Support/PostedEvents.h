#pragma once

// Waiting for the event loop to have delivered what it was given, rather than for a time.
// A test that proves something does NOT follow an input (no click, no second frame, the
// keyboard left where it was) reads its state once every event posted so far has been
// delivered, and every event those posted in turn: what a fixed pause only hopes for, and
// what a machine loaded past its cores delays past any pause. A timer not yet due is no
// posted work; a test that waits on one waits for what it does. Main thread, with a
// QCoreApplication.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>

namespace TestSupport {

namespace PostedEventsDetail {

// Counts what the application delivers in the main thread besides the marker and the ticks
// of timers (a caret's blink, a meter's poll), which come by the clock, not by posting.
class DeliveryCounter : public QObject {
public:
    explicit DeliveryCounter(const QObject* marker)
        : m_marker(marker)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~DeliveryCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int delivered = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_marker && event->type() != QEvent::Timer)
            ++delivered;
        return false;
    }

private:
    const QObject* m_marker;
};

class Marker : public QObject {
public:
    Marker()
        : m_type(QEvent::Type(QEvent::registerEventType()))
    {
    }
    void post()
    {
        arrived = false;
        QCoreApplication::postEvent(this, new QEvent(m_type), Qt::LowEventPriority);
    }
    bool arrived = false;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != m_type)
            return QObject::event(event);
        arrived = true;
        return true;
    }

private:
    const QEvent::Type m_type;
};

} // namespace PostedEventsDetail

// Runs the event loop until a marker posted at the lowest priority comes back with nothing
// else delivered since it was posted: by then everything posted before it, and everything
// that posted in turn, has been delivered (deferred deletions too). False when that did not
// come within `seconds`: something keeps posting (an animation, a list filling itself).
inline bool deliverPostedEvents(double seconds = 30)
{
    PostedEventsDetail::Marker marker;
    PostedEventsDetail::DeliveryCounter counter(&marker);
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!deadline.hasExpired()) {
        counter.delivered = 0;
        marker.post();
        while (!marker.arrived && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        if (marker.arrived && counter.delivered == 0)
            return true;
    }
    return false;
}

} // namespace TestSupport
