// What both mixers do with their providers, the one way they share.

#include "EngineTestSupport.h"
#include "VN3DMixerAudioUnit.h"
#include "VNMixerAudioUnit.h"

#include <gtest/gtest.h>

using namespace EngineTest;

namespace {

template <typename Mixer> class MixingTest : public ::testing::Test {
protected:
    std::shared_ptr<Mixer> makeMixer()
    {
        auto mixer = std::make_shared<Mixer>();
        const StreamDescription stereo = floatFormat(48000, 2);
        mixer->setOutputStreamFormat(&stereo);
        return mixer;
    }
};

using Mixers = ::testing::Types<VNMixerAudioUnit, VN3DMixerAudioUnit>;
TYPED_TEST_SUITE(MixingTest, Mixers);

} // namespace

// A mixer of nothing (a session with nothing to monitor) runs and mixes silence, so the
// graph above it starts.
TYPED_TEST(MixingTest, AMixerOfNothingRunsAndRendersSilence)
{
    auto mixer = this->makeMixer();
    ASSERT_TRUE(mixer->initialize());
    EXPECT_TRUE(mixer->start());
    EXPECT_TRUE(mixer->running());
    Buffers buffers(2, 256);
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(*mixer, &buffers.list, 256, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    mixer->stop();
    EXPECT_FALSE(mixer->running());
    mixer->uninitialize();
}

TYPED_TEST(MixingTest, ProvidersFollowTheMixersLifeAndLeaveIt)
{
    auto mixer = this->makeMixer();
    auto first = std::make_shared<SignalSource>(1);
    auto second = std::make_shared<SignalSource>(1);
    EXPECT_FALSE(mixer->attach(nullptr));
    ASSERT_TRUE(mixer->attach(first));
    ASSERT_TRUE(mixer->attach(second));
    EXPECT_EQ(mixer->providers(), (std::vector<std::shared_ptr<VNAudioUnit>> { first, second }));
    EXPECT_EQ(first->client(), mixer.get());

    ASSERT_TRUE(mixer->initialize());
    EXPECT_TRUE(first->initialized() && second->initialized());
    ASSERT_TRUE(mixer->start());
    EXPECT_TRUE(first->running() && second->running());
    mixer->stop();
    EXPECT_FALSE(first->running() || second->running());

    // The one left is still mixed, in the format it was initialised with.
    mixer->detach(first.get());
    mixer->detach(first.get()); // no longer a provider: nothing happens
    EXPECT_EQ(mixer->providers(), (std::vector<std::shared_ptr<VNAudioUnit>> { second }));
    EXPECT_EQ(first->client(), nullptr);
    ASSERT_TRUE(mixer->start());
    Buffers buffers(2, 64);
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(*mixer, &buffers.list, 64, &flags), 0);
    EXPECT_EQ(second->renders, 1u);
    EXPECT_EQ(first->renders, 0u);
    mixer->stop();

    mixer->uninitialize();
    EXPECT_FALSE(second->initialized());
    EXPECT_TRUE(first->initialized()) << "a detached provider is its own";
    mixer.reset();
    EXPECT_EQ(second->client(), nullptr) << "a mixer that goes lets go of its providers";
}
