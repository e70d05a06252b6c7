#pragma once

// Where a bus or track goes: its output (a row that opens the output selection) and its
// sends, each with a level knob. "+" adds a send to a bus that is not the track itself,
// not its output and not already a send, at level 0.5; deleting a row removes that send.
// Every change goes through the model, which rebuilds the graph when stopped and posts
// "SoundTrack.parameters.didChange". Main thread only.

#include "VNTableViewController.h"

#include <memory>
#include <string>
#include <vector>

class KRModel;
class KRSoundBus;
class QAction;

class KRTrackOutputViewController : public VNTableViewController {
    Q_OBJECT
public:
    static KRTrackOutputViewController* controllerWithTrack(KRModel& model, std::shared_ptr<KRSoundBus> track);
    KRTrackOutputViewController(KRModel& model, std::shared_ptr<KRSoundBus> track, QObject* parent = nullptr);

    const std::shared_ptr<KRSoundBus>& track() const { return m_track; }
    QString output() const;
    int sendsNumber() const;

    void selectOutput();
    // Pushes the list of candidate buses; choosing one adds it as a send.
    void addBusToSends();
    // The buses a send may go to, in session order.
    std::vector<std::shared_ptr<KRSoundBus>> sendCandidates() const;
    void addSend(const std::shared_ptr<KRSoundBus>& bus);
    void removeSendAtRow(int row);
    QAction* addSendAction() const { return m_addSendAction; }
    VNTableView* tableView() override;

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void cellDidChangeValue(VNTableView*, int row, const Value& name, const QVariant& value) override;
    bool shouldDeleteCell(VNTableView*, int row, const Value& name) override;
    // A send's row is named after its bus: the question says the send goes, not the bus.
    QString titleForDeleteConfirmationButton(VNTableView*, VNIndexPath) override;
    QString messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath) override;

protected:
    QWidget* loadView() override;

private:
    KRModel& m_model;
    std::shared_ptr<KRSoundBus> m_track;
    QAction* m_addSendAction = nullptr;
    VNTableView* m_table = nullptr;
};
