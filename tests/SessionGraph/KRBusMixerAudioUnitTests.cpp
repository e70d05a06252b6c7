/*
 * Two tests of the mixer and meter units. The first connects one message sender through a demux
 * unit to both a bus mixer and the master mixer. It then checks that a reinitialise request is
 * posted on the master's notification centre only when the main run loop drains, and once for each
 * request. The second pulls a stereo source, a sine on the left and silence on the right, through
 * the master volume meter. It checks that every sample passes unchanged and that each channel's
 * power and peak-hold readings match the sine.
 */
#include "GraphTestSupport.h"
#include "KRBusDemuxAudioUnit.h"
#include "KRMasterMixerAudioUnit.h"
#include "KRMasterVolumeMeterAudioUnit.h"
#include "KRSoundBus.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

using namespace EngineTest;

namespace {

// A unit that sends messages downstream on request.
class Sender : public SignalSource {
public:
    Sender()
        : SignalSource(1, 44100, Signal::DC)
    {
        levels[0] = 0.5f;
    }
    // The gain goes out as the address of this call's own parameter, so receivers can only rely on
    // it while messageClients runs.
    void send(uint32_t message, float gain = 0) { messageClients(message, &gain); }
};

} // namespace

TEST(KRBusMixerAudioUnit, ReinitialisationIsPostedOncePerRequest)
{
    // Clears anything still queued on the shared main loop so that only this test's posts are
    // counted.
    MainRunLoop::main().resetForTesting();
    auto sender = std::make_shared<Sender>();
    auto demux = std::make_shared<KRBusDemuxAudioUnit>();
    const auto mono = floatFormat(44100, 1);
    demux->setOutputStreamFormat(&mono);
    demux->attach(sender);
    KRSoundBus bus;
    bus.setName("bus1-2");
    auto busMixer = std::make_shared<KRBusMixerAudioUnit>();
    busMixer->setBus(&bus);
    auto master = std::make_shared<KRMasterMixerAudioUnit>();
    ASSERT_TRUE(busMixer->attach(demux));
    // Attaching the same demux to both mixers gives the demux two clients, and both lead to the
    // master.
    ASSERT_TRUE(master->attach(demux)); // the sender feeds two mixers

    EXPECT_EQ(master->bus()->name(), "output");
    EXPECT_EQ(master->bus()->title(), "MASTER OUTPUT");

    // The master announces on the centre it is given (its model's).
    NotificationCenter center;
    master->setNotificationCenter(&center);
    std::vector<const void*> objects;
    // The observer gives no object filter, so it records each object that posts this notification.
    auto token = center.addObserver(KRAudioUnitRequestsForReinitializationNotification, nullptr,
        [&](const Notification& n) { objects.push_back(n.object); });
    sender->send(KRAudioUnitMessageReinitialize);
    // Nothing may be delivered while send is still running; delivery waits for the main loop.
    EXPECT_TRUE(objects.empty()) << "posted later, after the sender returned";
    sender->send(KRAudioUnitMessageReinitialize);
    MainRunLoop::main().drain();
    // Once per request, although the sender reaches the master by two paths.
    EXPECT_EQ(objects, (std::vector<const void*> { sender.get(), sender.get() }));
    // The observer's lambda captures objects by reference, so it is removed before objects and
    // center go out of scope.
    center.removeObserver(token);
}

namespace {

// Left: a sine at half amplitude (-6 dB peak); right: silence.
class LeftSine : public VNAudioUnit {
public:
    LeftSine()
    {
        const auto format = floatFormat(44100, 2);
        setOutputStreamFormat(&format);
    }
    static float left(uint64_t n) { return float(0.5 * std::sin(2.0 * M_PI * 441.0 * double(n) / 44100.0)); }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint64_t i = 0; i < frames; ++i) {
            static_cast<float*>(io->buffers[0].data)[i] = left(position + i);
            static_cast<float*>(io->buffers[1].data)[i] = 0.0f;
        }
        position += frames;
        return 0;
    }
    uint64_t position = 0;
};

} // namespace

TEST(KRMasterVolumeMeterAudioUnit, PassesTheStereoPictureBitForBitAndMetersEachChannel)
{
    auto source = std::make_shared<LeftSine>();
    auto meter = std::make_shared<KRMasterVolumeMeterAudioUnit>();
    const auto stereo = floatFormat(44100, 2);
    meter->setOutputStreamFormat(&stereo);
    meter->attach(source);
    // Before initialize, the meter reports the silence floor rather than a reading.
    EXPECT_EQ(meter->postAveragePowerOfTrack(0), VNMixerAudioUnit::kSilenceDecibels) << "silent before initialize";
    ASSERT_TRUE(meter->initialize());
    ASSERT_TRUE(meter->start());
    EXPECT_TRUE(meter->meteringEnabled());

    for (int round = 0; round < 20; ++round) {
        for (uint64_t frames : frameCounts()) {
            Buffers buffers(2, frames);
            uint32_t flags = 0;
            // The position is taken before the pull so that frame i of this pull maps to
            // left(first + i).
            const uint64_t first = source->position;
            ASSERT_EQ(guardedPull(*meter, &buffers.list, frames, &flags), 0);
            for (uint64_t i = 0; i < frames; ++i) {
                // Exact equality, not a tolerance: the meter must not alter any sample.
                ASSERT_EQ(buffers.channel(0)[i], LeftSine::left(first + i)) << frames;
                ASSERT_EQ(buffers.channel(1)[i], 0.0f) << frames;
            }
        }
    }
    // A sine's power is half its peak squared: 0.125, about -9 dB.
    EXPECT_NEAR(meter->postAveragePowerOfTrack(0), -9.03f, 0.3f);
    EXPECT_NEAR(meter->postPeakHoldLevelOfTrack(0), -6.02f, 0.3f);
    EXPECT_EQ(meter->postAveragePowerOfTrack(1), VNMixerAudioUnit::kSilenceDecibels);
    meter->stop();
    meter->uninitialize();
    // Uninitialize returns the reading to the silence floor, just as before initialize.
    EXPECT_EQ(meter->postAveragePowerOfTrack(0), VNMixerAudioUnit::kSilenceDecibels) << "silent after uninitialize";
}
