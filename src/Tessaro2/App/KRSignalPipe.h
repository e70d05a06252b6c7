#pragma once

// SIGTERM and SIGINT brought into the event loop: the handler only writes the
// signal's number into a pipe (all a handler may safely do); the main thread reads
// it and calls `handler`, so the session is written as on any other quit. A second
// signal while the first is handled ends the process at once. Main thread.

#include <QObject>

#include <functional>

class QSocketNotifier;

class KRSignalPipe : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; `handler` gets the signal's number on the main thread.
    explicit KRSignalPipe(std::function<void(int signal)> handler, QObject* parent = nullptr);
    ~KRSignalPipe() override;

private:
    std::function<void(int)> m_handler;
    QSocketNotifier* m_notifier = nullptr;
};
