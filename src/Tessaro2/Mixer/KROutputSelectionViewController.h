#pragma once

// Chooses a bus's or track's output: the main output, none, or one of the session's
// buses (the bus's own row greyed and deaf). A tap always selects that row's output,
// also when it was already selected. Main thread only.

#include "VNTableViewController.h"

#include <memory>

class KRModel;
class KRSoundBus;

class KROutputSelectionViewController : public VNTableViewController {
    Q_OBJECT
public:
    static KROutputSelectionViewController* controllerWithBus(KRModel& model, std::shared_ptr<KRSoundBus> bus);
    KROutputSelectionViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent = nullptr);

    bool isMainOutput() const;
    bool isNoOutput() const;
    int numberOfBuses() const;

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    KRModel& m_model;
    std::shared_ptr<KRSoundBus> m_bus;
};
