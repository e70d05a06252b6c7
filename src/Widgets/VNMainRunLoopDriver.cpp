/*
 * Runs the core's MainRunLoop from Qt's event loop. One single-shot precise timer is armed for the
 * loop's next deadline, and each firing runs the pending work and arms it again. The loop's wake
 * handler, which any thread may call, posts a queued reschedule so that new work retimes the
 * timer.
 */
#include "VNMainRunLoopDriver.h"

#include "MainRunLoop.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace {
QPointer<VNMainRunLoopDriver> g_driver;
}

void VNMainRunLoopDriver::install()
{
    if (!g_driver)
        g_driver = new VNMainRunLoopDriver;
}

void VNMainRunLoopDriver::uninstall() { delete g_driver.data(); }

bool VNMainRunLoopDriver::isInstalled() { return !g_driver.isNull(); }

VNMainRunLoopDriver::VNMainRunLoopDriver()
    : QObject(QCoreApplication::instance())
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &VNMainRunLoopDriver::runPass);
    // Called from any thread: hop to the GUI thread through Qt's queue, never re-enter the loop.
    MainRunLoop::main().setWakeHandler(
        [this] { QMetaObject::invokeMethod(this, &VNMainRunLoopDriver::reschedule, Qt::QueuedConnection); });
    reschedule();
}

// Clears the wake handler so the loop no longer calls into this object.
VNMainRunLoopDriver::~VNMainRunLoopDriver() { MainRunLoop::main().setWakeHandler({}); }

void VNMainRunLoopDriver::reschedule()
{
    MainRunLoop& loop = MainRunLoop::main();
    const auto deadline = loop.nextDeadline();
    if (!deadline) {
        m_timer->stop();
        return;
    }
    const double wait = std::max(0.0, *deadline - loop.now());
    // Rounds up so the timer never fires before the deadline: 1.2 ms left waits 2 ms, and a
    // deadline already past waits 0.
    m_timer->start(int(std::ceil(wait * 1000.0)));
}

void VNMainRunLoopDriver::runPass()
{
    MainRunLoop::main().runPending();
    reschedule();
}
