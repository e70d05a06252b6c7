// The effect panels: knob keys, knobs to parameters and back.

#include "MixerFixture.h"

#include "KREffectController.h"

#include "KRDelayEffectPlugin.h"
#include "KRModel.h"
#include "KRReverbEffectPlugin.h"
#include "VN3DReverbAudioUnit.h"
#include "VNDelayAudioUnit.h"
#include "VNRotatingButton.h"

#include <QTest>

TEST(EffectController, KnobKeys)
{
    const struct {
        const char* key;
        int index; // -1: none
    } rows[] = { { "knob1", 0 }, { "knob8", 7 }, { "knob 3", 2 }, { "knob", -1 }, { "knobX", -1 }, { "knob9", -1 },
        { "knob0", -1 }, { "knob-1", -1 }, { "knob12", -1 }, { "kn0b1", -1 }, { "parameter1", -1 } };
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

namespace {

class EffectPanelTest : public MixerFixture { };

} // namespace

TEST_F(EffectPanelTest, KnobsDriveTheDelaysSettingsAndFollowThem)
{
    ASSERT_TRUE(model->addEffectWithPlugin(std::make_shared<KRDelayEffectPlugin>(nullptr), "vornak_delay"));
    KREffectController panel;
    VNRotatingButton time, feedback;
    KREffectController::setTag(&time, 0);
    KREffectController::setTag(&feedback, 4);
    panel.setKnobForKey("knob1", &time);
    panel.setKnobForKey("knob2", &feedback);
    panel.knobValueDidChange(&time); // unbound: ignored
    ASSERT_TRUE(model->setEffectParameters("vornak_delay", { { "Feedback", 0.6 } }));
    panel.bind(model.get(), "vornak_delay");
    EXPECT_NEAR(feedback.volume(), 0.6f, 1e-4);
    time.setVolume(1.0f);
    panel.knobValueDidChange(&time);
    EXPECT_NEAR(model->effectForName("vornak_delay")->parameters.at("Delay").doubleValue(), 2.0, 1e-6)
        << "the knob's end is the longest delay";
    EXPECT_NEAR(panel.parameterValue(4), 0.6f, 1e-4) << "the other settings stay";

    // An effect gone from the registry is never reached.
    model->removeEffectForName("vornak_delay");
    feedback.setVolume(0.1f);
    panel.knobValueDidChange(&feedback);
    EXPECT_FALSE(model->effectForName("vornak_delay"));
    EXPECT_EQ(panel.parameterValue(4), 0.0f);
}

// The delay's panel shows time, feedback, pan and gain bound to the model's delay; the
// knobs answer the keyboard, and a double-click gives a fresh delay's value back.
TEST_F(EffectPanelTest, ThePanelDrivesTheModelsEffect)
{
    auto plugin = std::make_shared<KRDelayEffectPlugin>([] { return 0.0f; });
    ASSERT_TRUE(model->addEffectWithPlugin(plugin, "vornak_delay"));
    ASSERT_TRUE(model->setEffectParameters("vornak_delay", { { "Feedback", 0.8 } }));
    KREffectPanelViewController panel(*model, "vornak_delay");
    auto delay = [&] { return std::dynamic_pointer_cast<VNDelayAudioUnit>(model->makeEffectUnit("vornak_delay")); };
    panel.bind();
    VNRotatingButton* time = panel.effectController()->knobForKey("knob1");
    VNRotatingButton* feedback = panel.effectController()->knobForKey("knob2");
    ASSERT_NE(time, nullptr);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(panel.effectController()->knobForKey("knob5"), nullptr) << "the delay shows four knobs";
    EXPECT_NEAR(feedback->volume(), 0.8f, 1e-4);
    QTest::keyClick(feedback, Qt::Key_Down);
    EXPECT_NEAR(delay()->parameterValue(4), 0.78f, 1e-4);
    QTest::keyClick(time, Qt::Key_End);
    EXPECT_NEAR(delay()->delay(), 2.0, 1e-6);
    QTest::mouseDClick(feedback, Qt::LeftButton);
    EXPECT_NEAR(delay()->parameterValue(4), VNDelayAudioUnit().parameterValue(4), 1e-4);
    EXPECT_FALSE(feedback->accessibleName().isEmpty());
}

// The reverb panel's eighth knob, "Dry", drives the reverb's dry level.
TEST_F(EffectPanelTest, TheReverbsDryKnobDrivesItsDryLevel)
{
    ASSERT_TRUE(model->addEffectWithPlugin(KRReverbEffectPlugin::plugin(), "vornak_reverb"));
    auto dryLevel = [&] {
        auto reverb = std::dynamic_pointer_cast<VN3DReverbAudioUnit>(model->makeEffectUnit("vornak_reverb"));
        return reverb ? reverb->mixer()->dryLevel() : -1.0f;
    };
    KREffectPanelViewController panel(*model, "vornak_reverb");
    panel.bind();
    VNRotatingButton* dry = panel.effectController()->knobForKey("knob8");
    ASSERT_NE(dry, nullptr);
    EXPECT_TRUE(dry->accessibleName().endsWith("Dry"));
    QTest::keyClick(dry, Qt::Key_End);
    EXPECT_NEAR(dryLevel(), 1.0f, 1e-6);
    QTest::keyClick(dry, Qt::Key_Home);
    EXPECT_NEAR(dryLevel(), 0.0f, 1e-6);
}

// The folder registers the mixer and the two effect panels; whoever embeds the mixer owns
// it, and destroying it takes its strips and its view along.
TEST_F(EffectPanelTest, TheFolderRegistersTheMixerAndThePanels)
{
    KRScreenRegistry& registry = KRScreenRegistry::shared();
    registerMixerScreens(registry, KRModel::sharedModel());
    EXPECT_TRUE(registry.has(KRScreenName::EffectPanel));
    QWidget root;
    VNViewController* mixer = registry.makeController(KRScreenName::Mixer, *model);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->view()->objectName(), "mixer");
    mixer->view()->setParent(&root);
    QPointer<QWidget> view = mixer->view();
    delete mixer; // the sanitizer sees any leak
    EXPECT_TRUE(view.isNull());
}
