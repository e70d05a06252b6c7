#pragma once

#include "VNTableViewCell.h"

class QToolButton;

// A row with a − and + pair stepping a value between a minimum and a maximum; the
// detail label shows the value's whole part. A step reports the new value.
class KZStepperCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZStepperCell(QWidget* parent = nullptr);
    static KZStepperCell* create();

    void setMinimum(double minimum) { m_minimum = minimum; }
    void setMaximum(double maximum) { m_maximum = maximum; }
    void setStepValue(double step) { m_step = step; }
    QToolButton* decrementButton() const { return m_minus; }
    QToolButton* incrementButton() const { return m_plus; }

    // Read back in single precision, as the platform's stepper holds it.
    QVariant value() const override { return double(float(m_value)); }
    void setValue(const QVariant& value) override;

private:
    void step(double by);

    QToolButton* m_minus;
    QToolButton* m_plus;
    double m_value = 0;
    double m_minimum = 0;
    double m_maximum = 100;
    double m_step = 1;
};
