// A take lands where the performer heard the playback: the null device's output is
// looped back into its input as a card with two periods hears itself (what is played
// in one cycle is captured two cycles later), the metronome clicks while a track
// records that input, and the take's clicks must fall on the played clicks, whatever
// rate the session runs at over the device's.

#include "ModelRig.h"
#include "TakeAlignment.h"

#include "KRTransport.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using TakeAlignment::Loopback;

struct RatePair {
    uint32_t session;
    double device;
};
void PrintTo(const RatePair& pair, std::ostream* out) { *out << pair.session << " Hz on " << pair.device << " Hz"; }

class KRModelTakeAlignmentTest : public ::testing::TestWithParam<RatePair> {
protected:
    void SetUp() override
    {
        TakeAlignment::useLoopedNullDevice(loopback, GetParam().device);
        rig.emplace(GetParam().session, 32, "Aligned.vtpr");
    }
    void TearDown() override { rig.reset(); }

    Loopback loopback;
    std::optional<ModelRig> rig;
};

} // namespace

TEST_P(KRModelTakeAlignmentTest, RecordedClicksFallOnThePlayedClicks)
{
    TakeAlignment::Clicks clicks;
    ASSERT_TRUE(TakeAlignment::recordClicks(*rig, loopback, 0.0, 3.2, &clicks));
    ASSERT_EQ(clicks.deviceRate, GetParam().device);
    ASSERT_GE(clicks.heard.size(), 5u) << "the metronome clicked every half second";
    EXPECT_TRUE(TakeAlignment::onThePlayedClicks(clicks, 0.001));
}

INSTANTIATE_TEST_SUITE_P(Rates, KRModelTakeAlignmentTest,
    ::testing::Values(
        RatePair { 44100, 48000 }, RatePair { 48000, 48000 }, RatePair { 96000, 48000 }, RatePair { 44100, 44100 }),
    [](const auto& info) {
        return std::to_string(info.param.session) + "On" + std::to_string(int(info.param.device));
    });

// Recording from further on starts with a pre-roll, during which the graph plays and the
// microphone is not yet recorded: the take still lands on the clicks.
TEST(KRModelTakeAlignment, ATakeAfterThePreRollLandsOnThePlayedClicks)
{
    Loopback loopback;
    TakeAlignment::useLoopedNullDevice(loopback, 48000);
    ModelRig rig(44100, 32, "PreRoll.vtpr");
    TakeAlignment::Clicks clicks;
    ASSERT_TRUE(TakeAlignment::recordClicks(rig, loopback, 5.0, 3.2, &clicks));
    ASSERT_GE(clicks.heard.size(), 5u);
    EXPECT_TRUE(TakeAlignment::onThePlayedClicks(clicks, 0.001));
}

// The takes are saved after the device was handed what plays next: a take made through
// rate converters still lands on the clicks when nothing that follows it converts.
TEST(KRModelTakeAlignment, ATakeKeepsTheAllowanceOfTheGraphThatRecordedIt)
{
    Loopback loopback;
    TakeAlignment::useLoopedNullDevice(loopback, 48000);
    ModelRig rig(44100, 32, "SilenceAfter.vtpr");
    // Stop hands the device silence instead of a monitoring graph behind converters.
    auto* transport = dynamic_cast<KRTransport*>(rig.model->transport());
    ASSERT_NE(transport, nullptr);
    transport->setLiveMonitoringHooks([](Error*) { return true; }, [] {});
    TakeAlignment::Clicks clicks;
    ASSERT_TRUE(TakeAlignment::recordClicks(rig, loopback, 0.0, 3.2, &clicks));
    ASSERT_GT(clicks.converterDelay, 0.0);
    ASSERT_GE(clicks.heard.size(), 5u);
    EXPECT_TRUE(TakeAlignment::onThePlayedClicks(clicks, 0.001));
}
