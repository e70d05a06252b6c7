/*
 * Gives assistive technology a value for faders and meters. One factory, registered once per
 * process, wraps each VNSlidingButton as a slider and each VNVolumeLevelIndicator as a progress
 * bar. Both go through one template, whose Value policy reads and writes the level in the range 0
 * to 1.
 */
#include "KRInstrumentAccessibility.h"

#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAccessibleWidget>

namespace {

// A widget with a value between 0 and 1, read (and for a fader, set) through `Value`.
template <typename Widget, typename Value>
class ValueAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    ValueAccessible(Widget* widget, QAccessible::Role role, double step) : QAccessibleWidget(widget, role), m_step(step) { }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // This object answers the value interface; every other interface comes from the widget
        // base.
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return Value::get(static_cast<Widget*>(widget())); }
    void setCurrentValue(const QVariant& value) override { Value::set(static_cast<Widget*>(widget()), value.toDouble()); }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return m_step; }

private:
    double m_step;
};

// A fader's level: 0 at the bottom, 1 at the top.
struct FaderLevel {
    // The fader's value is inverted: a value of 0.25 reads as level 0.75.
    static double get(VNSlidingButton* fader) { return double(1.0f - fader->value()); }
    static void set(VNSlidingButton* fader, double level)
    {
        fader->setValue(1.0f - float(level));
        // Sends ValueChanged so that the fader's listeners react as they would to a drag.
        fader->sendActions(VNControl::ValueChanged);
    }
};

// A meter only shows.
struct MeterLevel {
    static double get(VNVolumeLevelIndicator* meter) { return meter->value(); }
    // Setting a meter is ignored.
    static void set(VNVolumeLevelIndicator*, double) { }
};

QAccessibleInterface* factory(const QString&, QObject* object)
{
    if (auto* fader = qobject_cast<VNSlidingButton*>(object))
        return new ValueAccessible<VNSlidingButton, FaderLevel>(fader, QAccessible::Slider, 0.01);
    if (auto* meter = qobject_cast<VNVolumeLevelIndicator*>(object))
        return new ValueAccessible<VNVolumeLevelIndicator, MeterLevel>(meter, QAccessible::ProgressBar, 0.0);
    // Returning null leaves other objects to the other factories and to Qt's defaults.
    return nullptr;
}

} // namespace

void KRInstrumentAccessibility::install()
{
    // The static flag makes repeated install calls register the factory only once.
    static bool installed = false;
    if (!installed) {
        QAccessible::installFactory(factory);
        installed = true;
    }
}
