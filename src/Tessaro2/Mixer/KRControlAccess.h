#pragma once

// The desktop twins and the accessible face of the strips' and panels' controls.
//
// A value control (knob, fader) gets a binding in the units the user thinks in (a pan
// -1..+1, a volume 0..1): the wheel and the arrow keys step it, Page Up and Page Down
// take ten steps, Home and End go to the ends, a double-click puts it back to its
// default. Each change goes through `set`, which moves the control and sends its
// value-changed actions as a drag would, so the screen's own action runs. Screen
// readers and AT-SPI tests see the control with its role, name and value.
//
// A pressable control (mute, solo, arm, routing buttons) takes the keyboard focus and
// answers Space and Return with a tap (touch up inside), and shows as a button.
//
// Main thread only.

#include <QObject>
#include <QString>

#include <functional>

class VNControl;

struct KRValueBinding {
    std::function<double()> get;
    std::function<void(double)> set; // moves the control and sends its actions
    double minimum = 0;
    double maximum = 1;
    double step = 0.01;
    double defaultValue = 0;
};

class KRValueControl : public QObject {
    Q_OBJECT
public:
    // Attached to `control` (which owns it): focus, keys, wheel, double-click, access.
    static KRValueControl* attach(VNControl* control, const QString& accessibleName, KRValueBinding binding);
    // The binding of a control, or null.
    static KRValueControl* of(const QObject* control);

    const KRValueBinding& binding() const { return m_binding; }
    double value() const { return m_binding.get ? m_binding.get() : 0.0; }
    // Clamped to the range; a value that is not a number changes nothing.
    void setValue(double value);
    void step(double steps) { setValue(value() + steps * m_binding.step); }
    void reset() { setValue(m_binding.defaultValue); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KRValueControl(VNControl* control, KRValueBinding binding);
    VNControl* m_control;
    KRValueBinding m_binding;
};

// Focus, Space and Return as a tap, the accessible role of a button.
void KRMakePressable(VNControl* control, const QString& objectName, const QString& accessibleName);

// Installs the accessible faces above (once per process; later calls do nothing).
void KRInstallControlAccessibility();
