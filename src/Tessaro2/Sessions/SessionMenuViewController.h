#pragma once

// The "Session" menu the root window shows in a navigation popover: New (pushes the
// add menu), Open, Save, Close, Export, Share, Undo and Redo. Each row triggers the
// shared QAction of its command (KRSessionActions), so the row, the key and any other
// menu do the same thing; rows whose screen is not available are disabled with a
// tooltip. Main thread only.

#include "KRSessionController.h"

class QAction;

class SessionMenuViewController : public KRSessionController {
    Q_OBJECT
public:
    explicit SessionMenuViewController(QObject* parent = nullptr);

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

    // The action a row's scheme action names; null for "create:" (the add menu).
    static QAction* actionForRow(const QString& rowAction);

    void create();
    void dismissPopover();

private:
    void trigger(QAction* action);
};
