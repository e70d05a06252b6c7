#pragma once

// A model on the real session graph for the whole-path tests: its input registry holds
// the device's "mic", the session graph services are installed, and a session with a
// folder of its own is current. The caller points the audio session at a device first.
// Main-loop time is fake; the device runs on its own.

#include "AudioSession.h"
#include "KRAudioGraphFactory.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRTransport.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNInputOutputAudioUnit.h"

#include <filesystem>
#include <fstream>
#include <memory>

// Points the audio session at the null device, paced as asked, before a rig opens it.
inline void useNullDevice(NullDevicePacing pacing)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = pacing;
    AudioSession::shared().setDeviceOptions(options);
}

struct ModelRig {
    MainRunLoop& loop = MainRunLoop::main();
    std::unique_ptr<KRModel> model;
    std::shared_ptr<KRSoundSession> session;

    ModelRig(uint32_t sampleRate, int32_t sampleFormat, const char* folder,
        NotificationCenter& center = NotificationCenter::defaultCenter())
        : session(std::make_shared<KRSoundSession>(sampleRate, sampleFormat, ""))
    {
        loop.resetForTesting();
        loop.useFakeClock();
        VNInputOutputAudioUnit::registerUnitClasses();
        AudioSession::shared().setPreferredIOBufferDuration(0.015625, nullptr); // allowance 1/32 s
        VNAudioSession::sharedInstance().setAutoStartRecording(true);
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        const std::filesystem::path list = TestSupport::home() / "KRModel.plist";
        std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>Inputs</key><array><dict><key>Name</key><string>mic</string>"
                               "<key>AudioUnitClass</key><string>VNInputAudioUnit</string></dict></array>"
                               "</dict></plist>\n";
        model = std::make_unique<KRModel>(list, center, loop);
        model->setTransport(std::make_unique<KRTransport>(*model));
        session->setUrl(TestSupport::home() / folder);
        std::filesystem::create_directories(session->url());
        model->setCurrentSession(session);
    }
    ~ModelRig()
    {
        if (model->playing())
            model->stop();
        loop.runUntil([&] { return !model->isSavingTakes(); }, 30);
        model->stopLiveMonitoring();
        model.reset();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        loop.resetForTesting();
    }
    // The running graph's clock, 0 without one.
    double graphPosition() const
    {
        const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(model->activeAudioGraph().get());
        return plan && plan->clock ? plan->clock->currentPosition() : 0.0;
    }
};
