#pragma once

// The session's buses (up to 8; a ninth is refused by the model), a row that adds an
// untitled bus, and whether the mixer shows bus strips. A bus's row opens its insert
// effects. Main thread only.

#include "VNTableViewController.h"

#include <memory>

class KRModel;
class KRSoundSession;

class KRBusesViewController : public VNTableViewController {
    Q_OBJECT
public:
    // For the model's current session.
    static KRBusesViewController* controller(KRModel& model);
    KRBusesViewController(KRModel& model, std::shared_ptr<KRSoundSession> session, QObject* parent = nullptr);

    const std::shared_ptr<KRSoundSession>& session() const { return m_session; }
    int numberOfBuses() const;
    bool showsBusesInMixer() const;
    void setShowsBusesInMixer(bool shows);
    void addBus();

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    KRModel& m_model;
    std::shared_ptr<KRSoundSession> m_session;
};
