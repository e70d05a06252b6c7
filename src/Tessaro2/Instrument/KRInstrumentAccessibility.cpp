#include "KRInstrumentAccessibility.h"

#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAccessibleWidget>

namespace {

// A fader: its value is the level, 0 at the bottom and 1 at the top.
class FaderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit FaderAccessible(VNSlidingButton* fader) : QAccessibleWidget(fader, QAccessible::Slider) { }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return double(1.0f - fader()->value()); }
    void setCurrentValue(const QVariant& value) override
    {
        fader()->setValue(1.0f - value.toFloat());
        fader()->sendActions(VNControl::ValueChanged);
    }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.01; }

private:
    VNSlidingButton* fader() const { return static_cast<VNSlidingButton*>(widget()); }
};

class MeterAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit MeterAccessible(VNVolumeLevelIndicator* meter) : QAccessibleWidget(meter, QAccessible::ProgressBar) { }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return static_cast<VNVolumeLevelIndicator*>(widget())->value(); }
    void setCurrentValue(const QVariant&) override { }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }
};

QAccessibleInterface* factory(const QString&, QObject* object)
{
    if (auto* fader = qobject_cast<VNSlidingButton*>(object))
        return new FaderAccessible(fader);
    if (auto* meter = qobject_cast<VNVolumeLevelIndicator*>(object))
        return new MeterAccessible(meter);
    return nullptr;
}

} // namespace

void KRInstrumentAccessibility::install()
{
    static bool installed = false;
    if (!installed) {
        QAccessible::installFactory(factory);
        installed = true;
    }
}
