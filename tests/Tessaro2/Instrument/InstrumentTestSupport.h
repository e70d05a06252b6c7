#pragma once

// What the instrument screens' tests share: one offscreen application, instant widget
// animations, a model of their own on the fake main-loop clock, and hand-made mouse
// events (Qt's test moves carry no pressed button).

#include "KRModel.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAnimation.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

inline QApplication& instrumentTestApplication()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    static int argc = 1;
    static char name[] = "testInstrument";
    static char* argv[] = { name, nullptr };
    // Never destroyed: Qt's input devices must outlive every widget the tests leave.
    return *new QApplication(argc, argv);
}

class InstrumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        instrumentTestApplication();
        VNAnimation::setTimeScale(0);
        loop.resetForTesting();
        loop.useFakeClock();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        model = std::make_unique<KRModel>(TestSupport::home() / "no-such-list.plist", center, loop);
        session = std::make_shared<KRSoundSession>(44100, 16, "");
        model->setCurrentSession(session);
    }
    void TearDown() override
    {
        model->stopLiveMonitoring();
        model.reset();
        loop.resetForTesting();
        VNAnimation::setTimeScale(1);
    }

    MainRunLoop& loop = MainRunLoop::main();
    NotificationCenter center;
    std::unique_ptr<KRModel> model;
    std::shared_ptr<KRSoundSession> session;
};

namespace InstrumentTestEvents {

inline void send(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, at, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}
inline void press(QWidget* w, QPointF at) { send(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton); }
inline void move(QWidget* w, QPointF at) { send(w, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
inline void release(QWidget* w, QPointF at) { send(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton); }

} // namespace InstrumentTestEvents
