/*
 * Gives the mixer's controls keyboard, wheel and screen-reader behaviour through child objects
 * attached to each control. A value control owns a KRValueControl that filters its events and
 * sends every change through the binding's set, clamped, then announces it to accessibility. A
 * pressable control owns a KRPressKeys child that turns Space, Return and Enter into a
 * TouchUpInside action. The factory installed by KRInstallControlAccessibility picks a control's
 * accessible face by looking for these children, so they must be attached before that face is
 * first made.
 */
#include "KRControlAccess.h"

#include "VNControl.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Space and Return tap a pressable control.
constexpr const char* kPressKeysName = "krPressKeys";

// Its object name is what accessibleFactory and KRMakePressable look for, so this child both
// filters the keys and marks the control as pressable.
class KRPressKeys : public QObject {
public:
    explicit KRPressKeys(QObject* parent)
        : QObject(parent)
    {
        setObjectName(kPressKeysName);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        // Only KRMakePressable installs this filter, and only on a VNControl, which is what makes
        // this cast hold.
        auto* control = static_cast<VNControl*>(watched);
        if (!control->isEnabled())
            return false;
        control->sendActions(VNControl::TouchUpInside);
        // Returning true consumes the key, so the control's own key handling does not react to it
        // as well; a disabled control lets the key through.
        return true;
    }
};

class KRAccessibleValueControl : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    KRAccessibleValueControl(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    {
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // With no binding attached these fall back to value 0, range 0..1 and step 0.01, the same as
    // KRValueBinding's defaults.
    QVariant currentValue() const override { return binding() ? binding()->value() : 0.0; }
    // Goes through KRValueControl::setValue, so a screen reader's change is clamped and applied
    // like a key press.
    void setCurrentValue(const QVariant& value) override
    {
        if (KRValueControl* b = binding())
            b->setValue(value.toDouble());
    }
    QVariant maximumValue() const override { return binding() ? binding()->binding().maximum : 1.0; }
    QVariant minimumValue() const override { return binding() ? binding()->binding().minimum : 0.0; }
    QVariant minimumStepSize() const override { return binding() ? binding()->binding().step : 0.01; }

private:
    // The binding is looked up as a direct child of the wrapped widget each time it is needed.
    KRValueControl* binding() const { return KRValueControl::of(object()); }
};

class KRAccessibleButton : public QAccessibleWidget {
public:
    explicit KRAccessibleButton(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Button)
    {
    }
    // Every pressable control reads as checkable, with the control's selected state as checked, so
    // a toggle such as mute reads as on or off.
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        auto* control = static_cast<VNControl*>(widget());
        s.checkable = true;
        s.checked = control->isSelected();
        return s;
    }
    QStringList actionNames() const override { return { pressAction() }; }
    void doAction(const QString& name) override
    {
        auto* control = static_cast<VNControl*>(widget());
        if (name == pressAction() && control->isEnabled())
            control->sendActions(VNControl::TouchUpInside);
    }
};

// Returning null leaves the object to Qt's other factories and defaults.
QAccessibleInterface* accessibleFactory(const QString&, QObject* object)
{
    auto* control = qobject_cast<VNControl*>(object);
    if (!control)
        return nullptr;
    // The value test comes first, so a control carrying both children shows as a dial or slider.
    if (KRValueControl::of(control))
        return new KRAccessibleValueControl(
            control, qobject_cast<VNRotatingButton*>(control) ? QAccessible::Dial : QAccessible::Slider);
    if (control->findChild<QObject*>(kPressKeysName, Qt::FindDirectChildrenOnly))
        return new KRAccessibleButton(control);
    return nullptr;
}

} // namespace

KRValueControl::KRValueControl(VNControl* control, KRValueBinding binding)
    : QObject(control)
    , m_control(control)
    , m_binding(std::move(binding))
{
}

KRValueControl* KRValueControl::attach(VNControl* control, const QString& accessibleName, KRValueBinding binding)
{
    // Made before the control is named, so its accessible face is the value one.
    auto* value = new KRValueControl(control, std::move(binding));
    // Strong focus lets both Tab and a click give the control focus, which the arrow, Page, Home
    // and End keys need.
    control->setFocusPolicy(Qt::StrongFocus);
    control->setAccessibleName(accessibleName);
    control->installEventFilter(value);
    return value;
}

KRValueControl* KRValueControl::of(const QObject* control)
{
    // The binding is the control's direct KRValueControl child; a null control gives null.
    return control ? control->findChild<KRValueControl*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void KRValueControl::setValue(double value)
{
    // Without set, nothing changes and no accessibility event is sent.
    if (std::isnan(value) || !m_binding.set)
        return;
    // Example: a pan binding of -1..+1 with step 0.01 that sits at 0.995 and is stepped up once
    // asks for 1.005, which is clamped to 1.
    m_binding.set(std::clamp(value, m_binding.minimum, m_binding.maximum));
    // The announced value is read back through get when there is one, so it is what the control
    // took.
    QAccessibleValueChangeEvent changed(m_control, m_binding.get ? m_binding.get() : value);
    QAccessible::updateAccessibility(&changed);
}

bool KRValueControl::eventFilter(QObject*, QEvent* event)
{
    // A disabled control passes every event on untouched.
    if (!m_control->isEnabled())
        return false;
    switch (event->type()) {
    case QEvent::Wheel: {
        const QPoint delta = static_cast<QWheelEvent*>(event)->angleDelta();
        // The vertical wheel wins; a sideways-only scroll uses x.
        const int notches = delta.y() != 0 ? delta.y() : delta.x();
        if (notches == 0)
            return false;
        // angleDelta counts eighths of a degree, 120 per standard notch, so one notch takes one
        // step. A trackpad's smaller deltas give fractional steps: 30 gives a quarter step.
        step(notches / 120.0);
        return true;
    }
    case QEvent::MouseButtonDblClick:
        // Only a left double-click resets; any other button goes on to the control.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        reset();
        return true;
    case QEvent::KeyPress: {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Right:
            step(1);
            return true;
        case Qt::Key_Down:
        case Qt::Key_Left:
            step(-1);
            return true;
        // Ten steps per press: with a knob step of 0.02 that moves the value by 0.2.
        case Qt::Key_PageUp:
            step(10);
            return true;
        case Qt::Key_PageDown:
            step(-10);
            return true;
        case Qt::Key_Home:
            setValue(m_binding.minimum);
            return true;
        case Qt::Key_End:
            setValue(m_binding.maximum);
            return true;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            reset();
            return true;
        default:
            return false;
        }
    }
    default:
        return false;
    }
}

void KRMakePressable(VNControl* control, const QString& objectName, const QString& accessibleName)
{
    // The filter first: naming the control makes (and keeps) its accessible face, which
    // must already see that the control is pressable.
    if (!control->findChild<QObject*>(kPressKeysName, Qt::FindDirectChildrenOnly))
        control->installEventFilter(new KRPressKeys(control));
    control->setObjectName(objectName);
    control->setAccessibleName(accessibleName);
    control->setFocusPolicy(Qt::StrongFocus);
}

void KRInstallControlAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
}
