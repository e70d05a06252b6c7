#pragma once

#include "VNTableViewCell.h"

class VNTableView;

class AddSoundKitCellDelegate {
public:
    virtual ~AddSoundKitCellDelegate() = default;
    virtual void tableViewShouldAddSoundKit(VNTableView* table) = 0;
};

// A row that asks the table's delegate for a new kit. Main thread only.
class AddSoundKitCell : public VNTableViewCell {
    Q_OBJECT
public:
    static QString identifier() { return QStringLiteral("AddSoundKitCell"); }

    explicit AddSoundKitCell(QWidget* parent = nullptr);
    // The button's action.
    void add();
};
