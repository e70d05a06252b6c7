#pragma once

// A model of its own with the bundle's inputs and outputs ("mic" titled Microphone,
// "output" titled Main Output) and a current session, on the main loop's fake clock,
// with animations at once and alerts recorded instead of shown.

#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "VNAlertView.h"
#include "VNAnimation.h"
#include "VNInputOutputAudioUnit.h"

#include <QApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

inline QApplication& mixerTestApplication()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    // Never destroyed: the test helpers' input devices outlive any static application.
    static int argc = 1;
    static char name[] = "testMixer";
    static char* argv[] = { name, nullptr };
    return *new QApplication(argc, argv);
}

class MixerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        mixerTestApplication();
        loop.resetForTesting();
        loop.useFakeClock();
        VNAnimation::setTimeScale(0);
        VNInputOutputAudioUnit::registerUnitClasses();
        KRScreenRegistry::shared().clear();
        VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
        model = std::make_unique<KRModel>(Sandbox::resource("KRModel.plist"));
        session = std::make_shared<KRSoundSession>(44100, 16, "");
        session->setUrl(TestSupport::home() / "Mixer.vtpr");
        std::filesystem::create_directories(session->url());
        model->setCurrentSession(session);
        drain();
    }
    void TearDown() override
    {
        VNAlertView::setPresenter({});
        KRScreenRegistry::shared().clear();
        model->stopLiveMonitoring();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        model.reset();
        loop.resetForTesting();
    }
    // Lets the model's coalesced notifications arrive.
    void drain()
    {
        loop.drain();
        QCoreApplication::processEvents();
    }
    std::shared_ptr<KRSoundTrack> addTrack(int32_t type = KRTrackTypeMono, const std::string& name = {})
    {
        auto track = KRTrackFactory::trackOfType(type, session->sampleFormat(), session->sampleRate());
        track->setTitleTrack(name);
        EXPECT_TRUE(model->addTrack(track));
        drain();
        return track;
    }
    // Answers the last alert with the button of that index (0 is Cancel).
    void answerAlert(int button, const QString& text = {})
    {
        ASSERT_FALSE(alerts.empty());
        VNAlertView* alert = alerts.back();
        alerts.pop_back();
        if (!text.isNull())
            alert->textFieldAtIndex(0)->setText(text);
        alert->dismissWithClickedButtonIndex(button, false);
        drain();
    }

    MainRunLoop& loop = MainRunLoop::main();
    std::unique_ptr<KRModel> model;
    std::shared_ptr<KRSoundSession> session;
    std::vector<VNAlertView*> alerts;
};
