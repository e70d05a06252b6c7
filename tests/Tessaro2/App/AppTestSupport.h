#pragma once

// What the application's tests share: one QApplication (offscreen, or the X server of
// the Display tests), and waiting on the main run loop and Qt's events together.

#include "AudioSession.h"
#include "MainRunLoop.h"
#include "VNAccessibility.h"
#include "VNInputOutputAudioUnit.h"

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace AppTest {

inline void ensureApplication()
{
    static QApplication* app = [] {
        static int argc = 1;
        static char name[] = "testTessaro2App";
        static char* argv[] = { name, nullptr };
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// What a screen test starts from: the application, accessible names, an empty main queue
// and the null device running as fast as it can.
inline void startScreens()
{
    ensureApplication();
    VNAccessibility::install();
    MainRunLoop::main().resetForTesting();
    VNInputOutputAudioUnit::registerUnitClasses();
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    AudioSession::shared().setDeviceOptions(options);
}

// Runs the main queue and Qt's events until `done` or `seconds` of real time.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MainRunLoop::main().runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace AppTest
