// The effect panels: knob keys, knobs to parameters and back, the new-session reset.

#include "MixerFixture.h"

#include "KREffectController.h"

#include "VNDelayAudioUnit.h"
#include "VNReverbAudioUnit.h"
#include "VNRotatingButton.h"

TEST(EffectController, KnobKeys)
{
    const struct {
        const char* key;
        int index; // -1: none
    } rows[] = {{"knob1", 0}, {"knob8", 7}, {"knob 3", 2}, {"knob", -1}, {"knobX", -1}, {"knob9", -1}, {"knob0", -1},
                {"knob-1", -1}, {"knob12", -1}, {"kn0b1", -1}, {"parameter1", -1}};
    for (const auto& row : rows) {
        const auto index = KREffectController::knobIndexForKey(row.key);
        EXPECT_EQ(index ? *index : -1, row.index) << row.key;
    }
    mixerTestApplication();
    KREffectController panel;
    VNRotatingButton knob;
    panel.setKnobForKey("knob3", &knob);
    panel.setKnobForKey("knob9", &knob); // ignored, nothing written out of range
    EXPECT_EQ(panel.knobForKey("knob3"), &knob);
    EXPECT_EQ(panel.knobForKey("knob"), nullptr);
    panel.setKnobForKey("knob3", nullptr);
    EXPECT_EQ(panel.knobForKey("knob3"), nullptr);
}

TEST(EffectController, KnobsDriveTheDelayAndFollowIt)
{
    mixerTestApplication();
    VNAnimation::setTimeScale(0);
    auto delay = std::make_shared<VNDelayAudioUnit>();
    KREffectController panel;
    VNRotatingButton time, feedback;
    KREffectController::setTag(&time, 0);
    KREffectController::setTag(&feedback, 4);
    panel.setKnobForKey("knob1", &time);
    panel.setKnobForKey("knob2", &feedback);
    panel.knobValueDidChange(&time); // no unit: ignored
    panel.setAudioUnit(delay);
    EXPECT_NEAR(feedback.volume(), delay->parameterValue(4), 1e-4);
    time.setVolume(1.0f);
    panel.knobValueDidChange(&time);
    EXPECT_NEAR(delay->delay(), 2.0, 1e-6) << "the knob's end is the longest delay";

    delay->setParameter(4, 0.9f);
    KREffectController::setNewSessionParameter(delay.get());
    EXPECT_NEAR(delay->parameterValue(4), VNDelayAudioUnit().parameterValue(4), 1e-6);
    auto reverb = std::make_shared<VNReverbAudioUnit>();
    reverb->setParameter(0, 0.3f);
    KREffectController::setNewSessionParameter(reverb.get());
    EXPECT_NEAR(reverb->parameterValue(0), 0.3f, 1e-6) << "a reverb is left alone";

    // A unit gone from the registry is never reached.
    delay.reset();
    panel.knobValueDidChange(&time);
    EXPECT_EQ(panel.audioUnit(), nullptr);
}
