// A take recorded through voice processing lands where the performer played: the
// processing's delay is part of the take's allowance. The device hears a performer who
// claps on every metronome click they hear, over a faint echo of the output that the
// echo cancellation takes out.

#include "ModelRig.h"
#include "TakeAlignment.h"

#include "VNAudioSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct Switches {
    bool echoSuppression;
    bool gainControl;
    uint32_t sessionRate;
};
void PrintTo(const Switches& s, std::ostream* out)
{
    *out << "echo suppression " << s.echoSuppression << ", gain control " << s.gainControl << ", " << s.sessionRate
         << " Hz";
}

class KRModelVoiceProcessingTakeTest : public ::testing::TestWithParam<Switches> {
protected:
    void TearDown() override
    {
        VNAudioSession::sharedInstance().setBypassesVoiceProcessing(true);
        VNAudioSession::sharedInstance().setAGCEnabled(false);
    }
};

} // namespace

TEST_P(KRModelVoiceProcessingTakeTest, TheClapsLandOnTheClicksTheyAnswered)
{
    TakeAlignment::Loopback performer;
    performer.performerClaps = true;
    TakeAlignment::useLoopedNullDevice(performer, 48000);
    VNAudioSession::sharedInstance().setBypassesVoiceProcessing(!GetParam().echoSuppression);
    VNAudioSession::sharedInstance().setAGCEnabled(GetParam().gainControl);
    ModelRig rig(GetParam().sessionRate, 32, "Voice.vtpr");

    TakeAlignment::Clicks clicks;
    ASSERT_TRUE(TakeAlignment::recordClicks(rig, performer, 0.0, 4.2, &clicks));
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    EXPECT_EQ(io.subtype(), kVNVoiceProcessingIOSubtype);
    ASSERT_GE(clicks.heard.size(), 6u) << "the performer clapped every half second";
    // The take's place is judged by the claps' typical offset. Echo suppression works in
    // 10 ms blocks and may soften a clap's attack where it meets the click's echo, by as
    // much as depends on where the blocks fall (the processor runs on from the device's
    // opening, not from the recording's start): a single clap's onset may then read late,
    // seen up to two and a half blocks, never by more than the clap lasts (40 ms) while
    // the clap is heard at all; a misplaced take moves every clap alike.
    std::vector<double> offsets = clicks.offsets();
    for (size_t k = 0; k < offsets.size(); ++k)
        EXPECT_LE(std::abs(offsets[k]), 0.04)
            << "clap " << k << " off by " << offsets[k] << " s; take placed at " << clicks.location << " s";
    std::sort(offsets.begin(), offsets.end());
    const double median = offsets[offsets.size() / 2];
    EXPECT_LE(std::abs(median), 0.001) << "the claps lie " << median << " s off; take placed at " << clicks.location
                                       << " s";
}

INSTANTIATE_TEST_SUITE_P(Switches, KRModelVoiceProcessingTakeTest,
    ::testing::Values(Switches { true, false, 48000 }, Switches { true, true, 48000 }, Switches { false, true, 44100 }),
    [](const auto& info) {
        return std::string(info.param.echoSuppression ? "Echo" : "") + (info.param.gainControl ? "Gain" : "")
            + std::to_string(info.param.sessionRate);
    });
