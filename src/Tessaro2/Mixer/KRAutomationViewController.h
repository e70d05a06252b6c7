#pragma once

// One on/off switch per automation parameter of a bus or track (volume, the two pans,
// one per send: "Aux <bus>"): a parameter switched on follows its curve while playing.
// Main thread only.

#include "VNTableViewController.h"

#include <memory>
#include <string>
#include <vector>

class KRModel;
class KRSoundBus;

class KRAutomationViewController : public VNTableViewController {
    Q_OBJECT
public:
    KRAutomationViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent = nullptr);

    std::vector<std::string> parameters() const;
    int numberOfParameters() const { return int(parameters().size()); }
    // The parameter's "Title" as shown in its row.
    QString titleOfParameter(const std::string& name) const;

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void cellDidChangeValue(VNTableView*, int row, const Value& name, const QVariant& value) override;
    bool shouldDeleteCell(VNTableView*, int, const Value&) override { return false; }
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    KRModel& m_model;
    std::shared_ptr<KRSoundBus> m_bus;
};
