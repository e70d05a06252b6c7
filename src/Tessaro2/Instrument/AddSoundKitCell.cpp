/*
 * A table row holding one button that asks the enclosing VNTableView's delegate to add a sound
 * kit, if that delegate implements AddSoundKitCellDelegate.
 */
#include "AddSoundKitCell.h"

#include "VNTableView.h"

#include <QPushButton>

AddSoundKitCell::AddSoundKitCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, identifier(), parent)
{
    setObjectName("addSoundKitCell");
    auto* button = new QPushButton(tr("New Sound Kit"), this);
    button->setObjectName("addButton");
    button->setAccessibleName(tr("New Sound Kit"));
    // The button is placed once, at the content rect the cell has at construction.
    button->setGeometry(contentRect());
    connect(button, &QPushButton::clicked, this, [this] { add(); });
}

void AddSoundKitCell::add()
{
    VNTableView* table = VNTableView::tableOf(this);
    // Outside a table, or with a delegate of another type, the press does nothing.
    if (auto* delegate = table ? dynamic_cast<AddSoundKitCellDelegate*>(table->delegate()) : nullptr)
        delegate->tableViewShouldAddSoundKit(table);
}
