#pragma once

// What a display test reads of a window's geometry, it reads once the layout has settled.
// Showing a window starts work that lands over the next turns of the event loop (layout
// requests, the X server's answer to a resize, a list filled, a label that wraps anew at its
// final width, a slide or a turn of a knob animated), and a machine loaded past its cores
// stretches those turns far apart: a place read right after the show, or after a fixed
// pause, may be that of a layout not yet done. Main thread, with a QApplication.

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QRect>
#include <QTest>
#include <QWidget>

#include <functional>
#include <vector>

namespace TestSupport {

namespace SettledLayoutDetail {

struct Place {
    const QWidget* widget;
    QRect rect; // in the window's coordinates; the window's own on the screen
    bool visible;
    bool operator==(const Place&) const = default;
};

// Whether an animation that ends (a slide, a fade, a knob turning) still runs in the window;
// one that goes round for ever (a spinner) is no layout to wait for.
inline bool animating(QWidget* window)
{
    for (QAbstractAnimation* animation : window->findChildren<QAbstractAnimation*>())
        if (animation->state() == QAbstractAnimation::Running && animation->loopCount() > 0)
            return true;
    return false;
}

inline std::vector<Place> placesIn(QWidget* window)
{
    std::vector<Place> places { { window, window->geometry(), window->isVisible() } };
    for (QWidget* child : window->findChildren<QWidget*>())
        places.push_back({ child, QRect(child->mapTo(window, QPoint(0, 0)), child->size()), child->isVisible() });
    return places;
}

} // namespace SettledLayoutDetail

// Runs the event loop (and `turn` at each of its turns, when given: the main run loop the
// application's tests drive themselves) until `window` shows, no layout request waits, no
// animation that ends runs in it, and the place and size of the window and of every widget
// in it have stayed the same over five turns at least 50 ms apart. False when that did not
// come within `seconds`.
inline bool waitForSettledLayout(QWidget* window, double seconds = 30, const std::function<void()>& turn = {})
{
    QDeadlineTimer deadline(qint64(seconds * 1000));
    std::vector<SettledLayoutDetail::Place> last;
    int still = 0;
    while (!deadline.hasExpired()) {
        if (turn)
            turn();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(50);
        std::vector<SettledLayoutDetail::Place> now = SettledLayoutDetail::placesIn(window);
        still = now == last && !SettledLayoutDetail::animating(window) ? still + 1 : 0;
        last = std::move(now);
        if (still >= 5 && window->isVisible())
            return true;
    }
    return false;
}

// Shows `window` and waits until the X server has exposed it and its layout has settled
// (see waitForSettledLayout, whose `turn` it takes).
inline bool showSettled(QWidget* window, const std::function<void()>& turn = {}, double seconds = 30)
{
    window->show();
    return QTest::qWaitForWindowExposed(window, int(seconds * 1000)) && waitForSettledLayout(window, seconds, turn);
}

} // namespace TestSupport
