#pragma once

#include "VNTableViewCell.h"

class QSlider;

// A row with a slider as its accessory; moving it reports the new double value. The
// slider runs in 10000 steps between the cell's minimum and maximum (0 and 1 unless set).
class KZSliderCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZSliderCell(QWidget* parent = nullptr);
    static KZSliderCell* create();

    QSlider* slider() const { return m_slider; }
    void setRange(double minimum, double maximum);
    QVariant value() const override { return m_value; }
    void setValue(const QVariant& value) override;

private:
    double sliderValue() const;

    QSlider* m_slider;
    double m_minimum = 0;
    double m_maximum = 1;
    double m_value = 0;
};
