#pragma once

// The insert effects of one bus, in signal order, and a row that adds one: it lists the
// registered insert-effect plug-ins, and choosing one gives the bus an instance of its own
// (the model names it after the plug-in and the bus). Deleting a row takes that effect out
// of the chain. Every change goes through the model, heard from the next graph on. Pushed
// from the buses screen. Main thread only.

#include "VNTableViewController.h"

#include <memory>
#include <vector>

class KRModel;
class KRPlugin;
class KRSoundBus;

class KRBusInsertsViewController : public VNTableViewController {
    Q_OBJECT
public:
    KRBusInsertsViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent = nullptr);

    const std::shared_ptr<KRSoundBus>& bus() const { return m_bus; }
    int numberOfInserts() const;
    // The plug-ins an insert may be made of, in registration order.
    std::vector<std::shared_ptr<KRPlugin>> insertCandidates() const;
    // Pushes the list of candidates; choosing one adds it.
    void addInsert();
    bool addInsertWithPlugin(const std::shared_ptr<KRPlugin>& plugin);

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    bool shouldDeleteCell(VNTableView*, int row, const Value& name) override;
    // An insert's row is named after its effect: the question says it leaves this bus.
    QString titleForDeleteConfirmationButton(VNTableView*, VNIndexPath) override;
    QString messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath) override;

private:
    KRModel& m_model;
    std::shared_ptr<KRSoundBus> m_bus;
};
