/*
 * Lists a bus's insert effects by row index into the bus's inserts() and lets the user add or
 * remove one; every change is handed to the model, which holds the chain. Adding runs through a
 * pushed choice list of effect plug-ins, removing through the table's delete confirmation, whose
 * message quotes the row.
 */
#include "KRBusInsertsViewController.h"

#include "KRChoiceList.h"
#include "KRDisplayNames.h"
#include "KRModel.h"
#include "KRPlugin.h"
#include "KRSoundBus.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

KRBusInsertsViewController::KRBusInsertsViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent)
    : VNTableViewController(QStringLiteral("KRBusInsertsViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_bus(std::move(bus))
{
    registerProperty("numberOfInserts", [this] { return numberOfInserts(); });
    registerAction("addInsert:", [this](QObject*) { addInsert(); });
}

int KRBusInsertsViewController::numberOfInserts() const { return m_bus ? int(m_bus->inserts().size()) : 0; }

std::vector<std::shared_ptr<KRPlugin>> KRBusInsertsViewController::insertCandidates() const
{
    std::vector<std::shared_ptr<KRPlugin>> candidates;
    // A plug-in counts as an effect when the effect bit is set in its type, whatever other bits it
    // has.
    for (const auto& plugin : m_model.plugins())
        if (plugin->type() & KRPluginTypeEffect)
            candidates.push_back(plugin);
    return candidates;
}

bool KRBusInsertsViewController::addInsertWithPlugin(const std::shared_ptr<KRPlugin>& plugin)
{
    // With no bus nothing is added and false comes back; the table is reloaded either way once the
    // view exists.
    const bool added = m_bus && m_model.addInsertWithPlugin(plugin, m_bus);
    if (isViewLoaded())
        tableView()->reloadData();
    return added;
}

void KRBusInsertsViewController::addInsert()
{
    const auto candidates = insertCandidates();
    QVariantList items;
    for (const auto& plugin : candidates)
        items.append(QString::fromStdString(plugin->title()));
    KRPushChoiceList(
        this, items, tr("Add Effect"), [this, candidates](size_t index) { addInsertWithPlugin(candidates[index]); });
}

void KRBusInsertsViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    if (!m_bus || row < 0 || size_t(row) >= m_bus->inserts().size())
        return;
    // An insert the model has no instance of (its plug-in is gone) is named and plays nothing.
    const QString title = QString::fromStdString(KRDisplayNames::insert(m_model, *m_bus, size_t(row)));
    cell->textLabel()->setText(title);
    cell->setAccessibleName(title);
    cell->layoutSubviews();
}

bool KRBusInsertsViewController::shouldDeleteCell(VNTableView*, int row, const Value&)
{
    if (!m_bus || row < 0 || size_t(row) >= m_bus->inserts().size())
        return false;
    // The model is given the whole list with this row's entry erased: removing row 1 of [a, b, c]
    // sets [a, c].
    std::vector<std::string> inserts = m_bus->inserts();
    inserts.erase(inserts.begin() + row);
    m_model.setInserts(inserts, m_bus);
    return true;
}

QString KRBusInsertsViewController::titleForDeleteConfirmationButton(VNTableView*, VNIndexPath)
{
    return tr("Remove Effect");
}

QString KRBusInsertsViewController::messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath)
{
    const VNTableViewCell* row = table->cellForRow(indexPath);
    // The question quotes the row's shown title; with no cell for the row the quotes stay empty.
    return tr("Remove \u201c%1\u201d from this bus's effects?").arg(row ? row->textLabel()->text() : QString());
}
