/*
 * Builds the "Session" menu. Each scheme row action, such as "save:", is bound to
 * `trigger(actionForRow(name))`, which looks up the matching QAction in `m_actions`. While drawing
 * rows, `cellForRow` first refreshes the actions' enabled states. It then copies each action's
 * enabled state and tooltip to the cell, and for Undo and Redo its text. `trigger` arms a one-shot
 * hook that closes the popover after the command and then fires the action. When the action set is
 * gone, `m_actions` reads as null, no row finds an action, and those rows do nothing.
 */
#include "SessionMenuViewController.h"

#include "KRImportViewController.h"
#include "KRSessionActions.h"
#include "VNNavigationController.h"
#include "VNPopoverController.h"
#include "VNTableViewCell.h"

#include <QAction>
#include <QLabel>

SessionMenuViewController::SessionMenuViewController(KRModel& model, KRSessionActions* actions, QObject* parent)
    : KRSessionController(model, "SessionMenuViewController", parent)
    , m_actions(actions)
{
    setTitle(tr("Session"));
    setContentSizeForViewInPopover({ 280, 400 });
    registerAction("create:", [this](QObject*) { create(); });
    // Each `name` points at a string literal, so the pointer captured by the lambda stays valid.
    for (const char* name : { "open:", "save:", "close:", "export:", "share:", "undo:", "redo:" })
        registerAction(name, [this, name](QObject*) { trigger(actionForRow(name)); });
}

QAction* SessionMenuViewController::actionForRow(const QString& rowAction) const
{
    // Without an action set every lookup is null, which `trigger` ignores.
    if (!m_actions)
        return nullptr;
    KRSessionActions& actions = *m_actions;
    const std::pair<const char*, QAction*> rows[] = { { "open", actions.open() }, { "save", actions.save() },
        { "close", actions.close() }, { "export", actions.exportSession() }, { "share", actions.share() },
        { "undo", actions.undo() }, { "redo", actions.redo() } };
    // Drops the colon so "save:" matches "save"; "create:" matches no row and yields null.
    const QString name = QString(rowAction).remove(':');
    for (const auto& [row, action] : rows)
        if (name == row)
            return action;
    return nullptr;
}

VNTableViewCell* SessionMenuViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = KRSessionController::cellForRow(table, indexPath);
    // Refreshed before any `isEnabled` is read, so each cell shows the current state.
    if (m_actions)
        m_actions->updateEnabledStates();
    const QString row = QString::fromStdString(informationForCellAtIndexPath(indexPath)["action"].stringValue());
    if (QAction* action = actionForRow(row)) {
        cell->setEnabled(action->isEnabled());
        cell->setToolTip(action->toolTip());
        // "Undo Delete Track": the row says which step it takes back.
        if (row == QLatin1String("undo:") || row == QLatin1String("redo:")) {
            cell->textLabel()->setText(action->text());
            cell->setAccessibleName(action->text());
        }
    }
    return cell;
}

void SessionMenuViewController::trigger(QAction* action)
{
    // A null or disabled action is ignored, and no hook is armed.
    if (!action || !action->isEnabled())
        return;
    // The popover closes once the command has done its work (a save after its prompt).
    QPointer<SessionMenuViewController> self(this);
    // Armed before `trigger()` so the hook is in place even if the command completes inside that
    // call.
    m_actions->setAfterNextCommand([self] {
        if (self)
            self->dismissPopover();
    });
    action->trigger();
}

void SessionMenuViewController::create()
{
    auto* navigation = qobject_cast<VNNavigationController*>(parent());
    // Outside a navigation controller, "New" does nothing.
    if (!navigation)
        return;
    auto* add = new KRImportViewController(model());
    add->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    add->setTitle(tr("New"));
    navigation->pushViewController(add, true);
}

void SessionMenuViewController::dismissPopover()
{
    // Does nothing when this menu is not shown in a popover.
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
}
