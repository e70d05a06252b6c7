/*
 * Checks and enforces that drawing runs on the main thread, using the Qt application's thread once
 * that object exists.
 */
#include "GLException.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id g_startThread = std::this_thread::get_id();

} // namespace

GLException::GLException()
    : std::runtime_error("Draw only main thread please")
{
}

bool GLException::onMainThread()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    // Before the application object exists, the thread that ran static initialisation counts as
    // the main one.
    return std::this_thread::get_id() == g_startThread;
}

void GLException::requireMainThread()
{
    if (!onMainThread())
        throw GLException();
}
