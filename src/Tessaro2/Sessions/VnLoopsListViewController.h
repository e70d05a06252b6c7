#pragma once

// The stored loops (the folder "vnloop" in Documents): choosing one closes the popover
// and hands it to the model's loop handler, which asks how often to repeat it and adds its
// music track. Main thread only.

#include "VNTableView.h"
#include "VNViewController.h"

#include <QStringList>

class KRModel;

class VnLoopsListViewController : public VNViewController, public VNTableViewDataSource, public VNTableViewDelegate {
    Q_OBJECT
public:
    VnLoopsListViewController(KRModel& model, QStringList items, QObject* parent = nullptr);
    // The names in `<Documents>/vnloop`, sorted; empty when the folder is missing.
    static QStringList storedLoopNames();

    const QStringList& items() const { return m_items; }
    void setItems(QStringList items);
    VNTableView* tableView();

    int numberOfRows(VNTableView*, int) override { return int(m_items.size()); }
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    QString titleForFooter(VNTableView*, int) override;
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;

protected:
    QWidget* loadView() override;

private:
    KRModel& m_model;
    QStringList m_items;
};
