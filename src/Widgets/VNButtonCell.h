#pragma once

#include "VNTableViewCell.h"

class QPushButton;

// A row that is one push button: the row title is the button's title, and a press
// acts as a tap on the row.
class VNButtonCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit VNButtonCell(QWidget* parent = nullptr);
    static VNButtonCell* create();

    QPushButton* button() const { return m_button; }
    QVariant value() const override;
    void setValue(const QVariant& value) override;
    void setTitleText(const QString& title) override;
    void layoutSubviews() override;

private:
    QPushButton* m_button;
};
