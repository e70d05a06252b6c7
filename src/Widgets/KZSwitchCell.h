#pragma once

#include "VNTableViewCell.h"

class QCheckBox;

// A row with an on/off switch; toggling it reports the new boolean value.
class KZSwitchCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZSwitchCell(
        CellStyle style = CellStyle::Value1, const QString& reuseIdentifier = {}, QWidget* parent = nullptr);
    static KZSwitchCell* create();

    QCheckBox* switchButton() const { return m_switch; }
    bool isOn() const;
    void setOn(bool on);
    QVariant value() const override { return isOn(); }
    void setValue(const QVariant& value) override { setOn(value.toBool()); }

private:
    QCheckBox* m_switch;
};
