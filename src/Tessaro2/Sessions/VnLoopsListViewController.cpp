/*
 * Shows the stored loop file names, which are given at construction or through `setItems`.
 * `storedLoopNames` reads them from the loop handler's folder. The table, created in `loadView`,
 * uses this controller as both its data source and its delegate. Choosing a row closes the popover
 * and asks the model's loop handler to open that file.
 */
#include "VnLoopsListViewController.h"

#include "KRModel.h"
#include "KRVNLoopHandler.h"
#include "VNPopoverController.h"
#include "VNTableViewCell.h"

#include <QLabel>

#include <filesystem>

namespace fs = std::filesystem;

VnLoopsListViewController::VnLoopsListViewController(KRModel& model, QStringList items, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_items(std::move(items))
{
    setTitle(tr("Loops"));
}

QStringList VnLoopsListViewController::storedLoopNames()
{
    QStringList names;
    std::error_code ec;
    // The error_code overloads never throw: a missing folder sets `ec` so the loop does not run,
    // and a failed step ends it, leaving whatever names were gathered.
    for (fs::directory_iterator it(KRVNLoopHandler::storedLoopsFolder(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().front() != '.')
            names << QString::fromStdString(it->path().filename().string());
    // Case-insensitive, so "b.vnloop" sorts between "A.vnloop" and "C.vnloop".
    names.sort(Qt::CaseInsensitive);
    return names;
}

QWidget* VnLoopsListViewController::loadView()
{
    auto* table = new VNTableView(VNTableView::Style::Grouped);
    table->setObjectName("storedLoops");
    table->setAccessibleName(tr("Stored loops"));
    table->setDataSource(this);
    table->setDelegate(this);
    table->reloadData();
    return table;
}

VNTableView* VnLoopsListViewController::tableView() { return qobject_cast<VNTableView*>(view()); }

void VnLoopsListViewController::setItems(QStringList items)
{
    m_items = std::move(items);
    // Without a loaded view there is nothing to reload; `loadView` reads the new items when it
    // builds the table.
    if (isViewLoaded())
        tableView()->reloadData();
}

VNTableViewCell* VnLoopsListViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = table->dequeueReusableCell("MyIdentifier");
    if (!cell)
        cell = new VNTableViewCell(VNTableViewCell::CellStyle::Default, "MyIdentifier");
    // `value()` gives an empty name for a row outside the list instead of failing.
    const QString name = m_items.value(indexPath.row);
    cell->textLabel()->setText(name);
    cell->setObjectName(QString("loop%1").arg(indexPath.row));
    cell->setAccessibleName(name);
    cell->layoutSubviews();
    return cell;
}

QString VnLoopsListViewController::titleForFooter(VNTableView*, int)
{
    return m_items.isEmpty() ? tr("No stored loops. Open a loop file to keep it here.") : QString();
}

void VnLoopsListViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    // A row outside the items opens nothing and leaves the popover open.
    if (indexPath.row < 0 || indexPath.row >= m_items.size())
        return;
    // The path is built before the popover closes, and the loop is opened after it.
    const fs::path loop = KRVNLoopHandler::storedLoopsFolder() / m_items[indexPath.row].toStdString();
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
    m_model.loopHandler().openVNLoopAtURL(loop);
}
