#pragma once

// A panel of up to eight knobs over one global effect ("vornak_delay", "vornak_reverb").
// Each knob's tag is the index of the effect parameter it turns; its value (0..1) is
// the parameter's normalised value. The panel turns the settings the model keeps for
// the effect of its name, which the running graph's unit follows (KRModel::changeEffect);
// binding moves every knob to those settings. Knob turns are ignored while unbound or
// once the effect is gone.
//
// Knobs fill their slots by key, "knob1" to "knob8"; any other key (no number, a letter
// where the number begins, a number outside 1..8) changes nothing and reads nothing.
//
// Main thread only.

#include "VNViewController.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

class KRModel;
class VNRotatingButton;

struct KREffectControllerParameterDescription {
    unsigned parameter = 0;
    float defaultValue = -1.0f;
};
KREffectControllerParameterDescription KRParameterMake(unsigned parameter, float defaultValue);

class KREffectController : public QObject {
    Q_OBJECT
public:
    static constexpr int kKnobCount = 8;

    explicit KREffectController(QObject* parent = nullptr);

    // The slot index (0..7) a key names, or nothing.
    static std::optional<int> knobIndexForKey(const QString& key);
    // A null knob empties the slot.
    void setKnobForKey(const QString& key, VNRotatingButton* knob);
    VNRotatingButton* knobForKey(const QString& key) const;
    // The knob's tag: the parameter it drives.
    static void setTag(VNRotatingButton* knob, unsigned parameter);
    static unsigned tagOf(const VNRotatingButton* knob);

    void knobValueDidChange(VNRotatingButton* knob);
    // Binds the model's effect of that name and moves every connected knob to its values
    // (over 0.2 s). A null model unbinds.
    void bind(KRModel* model, std::string effectName);
    // The normalised value of a parameter in the bound effect's settings; 0 unbound.
    float parameterValue(unsigned parameter) const;

    KREffectControllerParameterDescription parameter(int position) const;
    void setParameter(int position, KREffectControllerParameterDescription description);

private:
    std::array<VNRotatingButton*, kKnobCount> m_knobs {};
    std::array<KREffectControllerParameterDescription, kKnobCount> m_parameters {};
    KRModel* m_model = nullptr;
    std::string m_effectName;
};

// The panel of one global effect as a screen: its knobs, labelled, bound to the model's
// effect of that name. The root window shows it through the screen registry.
class KREffectPanelViewController : public VNViewController {
    Q_OBJECT
public:
    // `effectName` is "vornak_delay" or "vornak_reverb".
    KREffectPanelViewController(KRModel& model, std::string effectName, QObject* parent = nullptr);

    KREffectController* effectController() const { return m_controller; }
    const std::string& effectName() const { return m_effectName; }
    // Binds the model's effect of that name again (a new session may bring a new one).
    void bind();

protected:
    QWidget* loadView() override;

private:
    KRModel& m_model;
    std::string m_effectName;
    KREffectController* m_controller;
};
