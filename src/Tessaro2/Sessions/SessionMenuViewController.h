#pragma once

// The "Session" menu the root window shows in a navigation popover: New (pushes the
// add menu), Open, Save, Close, Export, Share, Undo and Redo. Each row triggers the
// QAction of its command in the window's set (KRSessionActions) it is given, so the
// row, the key and any other menu do the same thing; rows whose screen is not available
// are disabled with a tooltip. Main thread only.

#include "KRSessionController.h"

#include <QPointer>

class KRSessionActions;
class QAction;

class SessionMenuViewController : public KRSessionController {
    Q_OBJECT
public:
    SessionMenuViewController(KRModel& model, KRSessionActions* actions, QObject* parent = nullptr);

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

    // The action a row's scheme action names; null for "create:" (the add menu).
    QAction* actionForRow(const QString& rowAction) const;

    void create();
    void dismissPopover();

private:
    void trigger(QAction* action);

    QPointer<KRSessionActions> m_actions;
};
