/*
 * Builds a row whose accessory is a − and + button pair. Each click moves the stored value by the
 * step, clamps it to the minimum and maximum, and reports it through valueDidChange, but it does
 * not touch the label. setValue stores a value and redraws the label, so the shown number changes
 * only when a value is written back.
 */
#include "KZStepperCell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

KZStepperCell::KZStepperCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Value1, {}, parent)
    , m_minus(new QToolButton)
    , m_plus(new QToolButton)
{
    auto* pair = new QWidget;
    auto* layout = new QHBoxLayout(pair);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_minus->setText(QString::fromUtf8("\u2212"));
    m_plus->setText("+");
    layout->addWidget(m_minus);
    layout->addWidget(m_plus);
    setAccessoryView(pair);
    // Keyboard focus on the row lands on the + button.
    setFocusProxy(m_plus);
    connect(m_minus, &QToolButton::clicked, this, [this] { step(-m_step); });
    connect(m_plus, &QToolButton::clicked, this, [this] { step(m_step); });
    // Starts the label at "0" before any value is written.
    setValue(0.0);
}

KZStepperCell* KZStepperCell::create() { return new KZStepperCell; }

void KZStepperCell::setValue(const QVariant& value)
{
    m_value = value.toDouble();
    // int() truncates toward zero, so 2.7 shows "2" and -2.7 shows "-2".
    detailTextLabel()->setText(QString::asprintf("%d", int(m_value)));
    layoutSubviews();
}

void KZStepperCell::step(double by)
{
    // With value 99.5, step 1 and maximum 100, next is 100; a further + gives 100 again, which
    // returns without reporting.
    const double next = std::clamp(m_value + by, m_minimum, m_maximum);
    if (next == m_value)
        return;
    // The label follows when the table writes the bound value back.
    m_value = next;
    valueDidChange();
}
