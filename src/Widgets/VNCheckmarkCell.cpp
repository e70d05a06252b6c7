/*
 * A table row whose boolean value lives in its accessory: a checkmark for true, none for false.
 */
#include "VNCheckmarkCell.h"

#include <QLabel>

VNCheckmarkCell* VNCheckmarkCell::create()
{
    auto* cell = new VNCheckmarkCell(CellStyle::Value1, "VNCheckmarkCell");
    // No selection highlight is drawn; the checkmark alone shows the choice.
    cell->setSelectionStyle(SelectionStyle::None);
    return cell;
}

QVariant VNCheckmarkCell::value() const { return accessoryType() == Accessory::Checkmark; }

void VNCheckmarkCell::setValue(const QVariant& value)
{
    setAccessoryType(value.toBool() ? Accessory::Checkmark : Accessory::None);
}

void VNCheckmarkCell::setCellEnabled(bool enabled)
{
    VNTableViewCell::setCellEnabled(enabled);
    textLabel()->setEnabled(enabled);
}
