/*
 * Keeps one QApplication for every widget suite, sets the animation time scale to zero during each
 * test and back to 1 after it, and sends hand-built left-button mouse events directly to w, with
 * the global position mapped from its local point.
 */
#include "WidgetTestSupport.h"

#include "VNAnimation.h"

#include <QCoreApplication>

namespace {

QApplication* g_app = nullptr;

void send(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent event(type, at, at, global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

} // namespace

void WidgetTest::SetUpTestSuite()
{
    if (!g_app) {
        // These are static because QApplication keeps using argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "testWidgets";
        static char* argv[] = { name, nullptr };
        g_app = new QApplication(argc, argv);
    }
}

void WidgetTest::SetUp() { VNAnimation::setTimeScale(0); }

void WidgetTest::TearDown() { VNAnimation::setTimeScale(1); }

void press(QWidget* w, QPointF at) { send(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton); }

// The move changes no button but still reports the left button as held, so drag code sees an
// active drag.
void move(QWidget* w, QPointF at) { send(w, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }

// The left button is the one that changed, and after it no buttons are held.
void release(QWidget* w, QPointF at) { send(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton); }
