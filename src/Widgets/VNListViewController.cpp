/*
 * Serves a VNTableView as both its data source and its delegate. Each cell is built from its item,
 * checked when its row is the selected index, and greyed when its row is disabled. Changes to the
 * selection or the disabled set reload the table only once the view exists; until then, the reload
 * in viewDidLoad picks them up.
 */
#include "VNListViewController.h"

#include "VNAccessibility.h"
#include "VNTableViewCell.h"

#include <QLabel>

VNListViewController::VNListViewController(
    QVariantList items, Selection selection, VNTableView::Style style, QObject* parent)
    : VNViewController(parent)
    , m_items(std::move(items))
    , m_selection(std::move(selection))
    , m_style(style)
{
}

QWidget* VNListViewController::loadView()
{
    auto* table = new VNTableView(m_style);
    // Its rows are choices: screen readers hear them as list items, the chosen one checked.
    VNAccessibility::setChoiceList(table);
    table->setDataSource(this);
    table->setDelegate(this);
    return table;
}

void VNListViewController::viewDidLoad()
{
    VNTableView* table = tableView();
    table->reloadData();
    if (m_optimizesContentSize)
        setContentSizeForViewInPopover(
            { contentSizeForViewInPopover().width(), double(table->rectForSection(0).height()) });
}

VNTableView* VNListViewController::tableView() { return qobject_cast<VNTableView*>(view()); }

VNTableViewCell* VNListViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = table->dequeueReusableCell("Cell");
    if (!cell)
        cell = new VNTableViewCell(VNTableViewCell::CellStyle::Value1, "Cell");
    // indexPath.row must lie within the items. A map shows its "Title" and "Details", each empty
    // when missing; any other value shows its text.
    const QVariant& item = m_items[indexPath.row];
    if (item.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = item.toMap();
        cell->textLabel()->setText(map.value("Title").toString());
        cell->detailTextLabel()->setText(map.value("Details").toString());
    } else {
        cell->textLabel()->setText(item.toString());
    }
    const size_t row = size_t(indexPath.row);
    // While the selection is kNotFound, no row index of a real list matches it, so no row carries
    // a checkmark.
    cell->setAccessoryType(
        row == m_selected ? VNTableViewCell::Accessory::Checkmark : VNTableViewCell::Accessory::None);
    const bool enabled = !m_disabled.count(row);
    cell->textLabel()->setEnabled(enabled);
    cell->detailTextLabel()->setEnabled(enabled);
    cell->layoutSubviews();
    return cell;
}

void VNListViewController::setSelectedItemIndex(size_t index)
{
    m_selected = index;
    if (isViewLoaded())
        tableView()->reloadData();
}

void VNListViewController::setDisabledItemIndexes(std::set<size_t> indexes)
{
    m_disabled = std::move(indexes);
    if (isViewLoaded())
        tableView()->reloadData();
}

void VNListViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    const size_t row = size_t(indexPath.row);
    // A disabled row is ignored entirely: the checkmark stays put and the callback is not called.
    if (m_disabled.count(row))
        return;
    // The checkmark moves before the callback runs, so the callback already sees the new
    // selectedItemIndex.
    setSelectedItemIndex(row);
    if (m_selection)
        m_selection(this, row);
}
