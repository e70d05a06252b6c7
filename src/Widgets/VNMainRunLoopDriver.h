#pragma once

#include <QObject>

class QTimer;

// Drives the core's main run loop from Qt's event loop, so the main queue, timers and
// display links run on the GUI thread between Qt's own events. Install once, on the
// main thread, after the QApplication exists; it lives until uninstall or exit.
class VNMainRunLoopDriver : public QObject {
    Q_OBJECT
public:
    static void install();
    static void uninstall();
    static bool isInstalled();

private:
    VNMainRunLoopDriver();
    ~VNMainRunLoopDriver() override;
    // Arms the timer for the loop's next deadline, or stops it when the loop is idle.
    void reschedule();
    void runPass();

    QTimer* m_timer;
};
