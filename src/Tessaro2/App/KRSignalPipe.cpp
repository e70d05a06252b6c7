/*
 * Brings signals into the event loop through a self-pipe. onSignal writes the signal number as one
 * byte into a process-wide pipe. A socket notifier on the pipe's read end drains it on the main
 * thread and passes each number to the handler. The pipe and the pending flag are globals shared
 * by all instances, and the pipe is created only once.
 */
#include "KRSignalPipe.h"

#include "Log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = { -1, -1 };
volatile sig_atomic_t g_pending = 0;

void onSignal(int signal)
{
    // g_pending is set on the first signal and never cleared here, so any later SIGTERM or SIGINT
    // exits with 128 plus its number, e.g. 130 for SIGINT.
    if (g_pending) {
        // Asked twice: the user wants out now.
        _exit(128 + signal);
    }
    g_pending = 1;
    // errno is restored because write may change it underneath the interrupted code.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

KRSignalPipe::KRSignalPipe(std::function<void(int)> handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    // A non-blocking read end lets the drain loop stop once the pipe is empty.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logLine("Signals cannot reach the event loop: %s", std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) {
            logLine("Signal %d: writing the session and quitting", int(byte));
            if (m_handler)
                m_handler(int(byte));
        }
    });
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

KRSignalPipe::~KRSignalPipe()
{
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}
