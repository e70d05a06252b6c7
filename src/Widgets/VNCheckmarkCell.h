#pragma once

#include "VNTableViewCell.h"

// A row whose boolean value is its checkmark. It reports nothing itself: the table
// toggles the bound property on a tap.
class VNCheckmarkCell : public VNTableViewCell {
    Q_OBJECT
public:
    using VNTableViewCell::VNTableViewCell;
    static VNCheckmarkCell* create();

    QVariant value() const override;
    void setValue(const QVariant& value) override;
    // Greys the text while disabled.
    void setCellEnabled(bool enabled) override;
};
