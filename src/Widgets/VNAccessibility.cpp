/*
 * Installs one accessibility factory that gives the framework's drawn controls interfaces screen
 * readers can use. Knobs, faders and meters expose values: knobs and faders write their values and
 * send the control's actions as a finished drag would, while meters only read. Drawn buttons and
 * table rows get a name and a press action, and tables are presented as lists. Two widget
 * properties, set through the helpers below, mark a fader that reads reversed and a table whose
 * rows are choices. rowsAreChoices decides between those two roles when a row's interface is made.
 */
#include "VNAccessibility.h"

#include "VNButton.h"
#include "VNCheckmarkCell.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"
#include "VNVolumeLevelIndicator.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>

namespace {

// Dynamic property names; a widget counts as marked only when its property converts to true.
constexpr const char* kLevelReversed = "vnAccessibleLevelReversed";
constexpr const char* kChoiceList = "vnAccessibleChoiceList";

// A control whose value the user changes: setting it acts as a drag that ends there.
class AccessibleValueControl : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    // The bounds are ordered here, so a control given its range backwards still clamps correctly.
    AccessibleValueControl(QWidget* widget, QAccessible::Role role, double minimum, double maximum)
        : QAccessibleWidget(widget, role)
        , m_minimum(std::min(minimum, maximum))
        , m_maximum(std::max(minimum, maximum))
    {
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return read(); }
    void setCurrentValue(const QVariant& value) override
    {
        if (!widget()->isEnabled())
            return;
        write(std::clamp(value.toDouble(), m_minimum, m_maximum));
        // Sends both events, so listeners see a value change and the end of a press, as after a
        // drag.
        static_cast<VNControl*>(widget())->sendActions(VNControl::ValueChanged | VNControl::TouchUpInside);
    }
    QVariant maximumValue() const override { return m_maximum; }
    QVariant minimumValue() const override { return m_minimum; }
    // One hundredth of the range: a knob from -1 to 1 steps by 0.02.
    QVariant minimumStepSize() const override { return (m_maximum - m_minimum) / 100.0; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QString::number(read(), 'f', 2);
        return QAccessibleWidget::text(t);
    }

protected:
    // Subclasses supply the raw reading and writing, in the control's own units.
    virtual double read() const = 0;
    virtual void write(double value) = 0;

private:
    double m_minimum;
    double m_maximum;
};

class AccessibleKnob final : public AccessibleValueControl {
public:
    explicit AccessibleKnob(VNRotatingButton* knob)
        : AccessibleValueControl(knob, QAccessible::Dial, -1.0, 1.0)
    {
    }

private:
    VNRotatingButton* knob() const { return static_cast<VNRotatingButton*>(widget()); }
    double read() const override { return knob()->pan(); }
    // The control holds its pan as a float, so the written double loses precision.
    void write(double value) override { knob()->setPan(float(value)); }
};

class AccessibleFader final : public AccessibleValueControl {
public:
    explicit AccessibleFader(VNSlidingButton* fader)
        : AccessibleValueControl(fader, QAccessible::Slider, fader->minimumValue(), fader->maximumValue())
    {
    }

private:
    VNSlidingButton* fader() const { return static_cast<VNSlidingButton*>(widget()); }
    // The reflection of `value` within the range when the fader reads reversed.
    double level(double value) const
    {
        if (!fader()->property(kLevelReversed).toBool())
            return value;
        // Reflects the value within the range: from 0 to 1, a level of 0.2 reads as 0.8. The same
        // formula maps a written value back.
        return double(fader()->minimumValue()) + double(fader()->maximumValue()) - value;
    }
    double read() const override { return level(fader()->value()); }
    void write(double value) override { fader()->setValue(float(level(value))); }
};

class AccessibleMeter final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleMeter(VNVolumeLevelIndicator* meter)
        : QAccessibleWidget(meter, QAccessible::ProgressBar)
    {
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return static_cast<VNVolumeLevelIndicator*>(widget())->value(); }
    // Writes are ignored; the state below marks the meter read-only.
    void setCurrentValue(const QVariant&) override { }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
};

class AccessibleDrawnButton final : public QAccessibleWidget {
public:
    explicit AccessibleDrawnButton(VNButton* button)
        : QAccessibleWidget(button, QAccessible::Button)
    {
        // Relates the interface to the button's destroyed signal as a controlling signal.
        addControllingSignal(QStringLiteral("destroyed()"));
    }
    QStringList actionNames() const override { return { pressAction() }; }
    void doAction(const QString& name) override
    {
        if (name == pressAction() && widget()->isEnabled())
            static_cast<VNControl*>(widget())->sendActions(VNControl::TouchUpInside);
    }
    QString text(QAccessible::Text t) const override
    {
        const QString own = QAccessibleWidget::text(t);
        // A button without an accessible name of its own is named by its current title.
        if (t == QAccessible::Name && own.isEmpty())
            return static_cast<VNButton*>(widget())->currentTitle();
        return own;
    }
};

// A table row: a menu item that a press acts on, or in a list of choices (or a row with a
// check mark of its own) a list item that is checked when chosen.
class AccessibleTableRow final : public QAccessibleWidget {
public:
    // The role is chosen once here; a marking applied later does not change this interface.
    explicit AccessibleTableRow(VNTableViewCell* cell)
        : QAccessibleWidget(cell, VNAccessibility::rowsAreChoices(cell) ? QAccessible::ListItem : QAccessible::MenuItem)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        const QString own = QAccessibleWidget::text(t);
        if (t != QAccessible::Name || !own.isEmpty())
            return own;
        // The row's title comes next, after any explicitly set name.
        if (cell()->textLabel() && !cell()->textLabel()->text().isEmpty())
            return cell()->textLabel()->text();
        // A row whose control shows its title (a button row, a field row with its title
        // as the placeholder) is named as that control is.
        if (QWidget* proxy = cell()->focusProxy())
            if (QAccessibleInterface* control = QAccessible::queryAccessibleInterface(proxy))
                return control->text(QAccessible::Name);
        return own;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (role() == QAccessible::ListItem) {
            s.checkable = true;
            // A choice row is checked exactly while its accessory is the check mark.
            s.checked = cell()->accessoryType() == VNTableViewCell::Accessory::Checkmark;
        }
        // A row whose title label is disabled reports itself disabled.
        if (cell()->textLabel() && !cell()->textLabel()->isEnabled())
            s.disabled = true;
        return s;
    }
    QStringList actionNames() const override { return { pressAction() }; }
    void doAction(const QString& name) override
    {
        if (name != pressAction())
            return;
        // Pressing is a Space key press sent to the row itself, so it acts as the keyboard does.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
        QCoreApplication::sendEvent(widget(), &press);
    }

private:
    VNTableViewCell* cell() const { return static_cast<VNTableViewCell*>(widget()); }
};

// The first type that matches wins, so the order of these checks decides the interface.
QAccessibleInterface* factory(const QString&, QObject* object)
{
    // Null leaves the object to Qt's own interfaces.
    if (!object || !object->isWidgetType())
        return nullptr;
    if (auto* knob = qobject_cast<VNRotatingButton*>(object))
        return new AccessibleKnob(knob);
    if (auto* fader = qobject_cast<VNSlidingButton*>(object))
        return new AccessibleFader(fader);
    if (auto* meter = qobject_cast<VNVolumeLevelIndicator*>(object))
        return new AccessibleMeter(meter);
    if (auto* button = qobject_cast<VNButton*>(object))
        return new AccessibleDrawnButton(button);
    if (auto* row = qobject_cast<VNTableViewCell*>(object))
        return new AccessibleTableRow(row);
    // A table is a list to the user, also while it has no rows and holds the keyboard itself.
    if (auto* table = qobject_cast<VNTableView*>(object))
        return new QAccessibleWidget(table, QAccessible::List);
    return nullptr;
}

} // namespace

void VNAccessibility::install()
{
    // Repeated calls do nothing, so the factory is installed only once.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

void VNAccessibility::setReadsLevelReversed(VNSlidingButton* fader) { fader->setProperty(kLevelReversed, true); }

void VNAccessibility::setChoiceList(QWidget* table) { table->setProperty(kChoiceList, true); }

// A check mark cell is always a choice; otherwise the widget itself or any ancestor marked as a
// choice list makes it one.
bool VNAccessibility::rowsAreChoices(const QWidget* w)
{
    if (qobject_cast<const VNCheckmarkCell*>(w))
        return true;
    for (; w; w = w->parentWidget())
        if (w->property(kChoiceList).toBool())
            return true;
    return false;
}
