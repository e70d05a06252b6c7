/*
 * Builds one window-level QAction per session command and keeps its enabled state, text and
 * tooltip in step with the transport, the screen registry and the model's undo manager. Triggers
 * either present a screen or run the save, close and undo flows here. A one-shot callback set by
 * the menu (m_after) is taken by whichever command runs next. It is called at once for the
 * presenting commands and undo, and from the flow's completion for save and close. The playing
 * observer and the undo change observer are registered here and removed in the destructor.
 */
#include "KRSessionActions.h"

#include "KRImportViewController.h"
#include "KRModel.h"
#include "KRNewSessionViewController.h"
#include "KRScreenRegistry.h"
#include "KRSessionController.h"
#include "KRSessionsViewController.h"
#include "UndoManager.h"
#include "VNBlockAlertView.h"

#include <QAction>
#include <QKeySequence>
#include <QWidget>

KRSessionActions::KRSessionActions(KRModel& model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    m_new = make("newSessionAction", tr("New Session..."), QKeySequence::New, tr("Start a new session"));
    m_open = make("openSessionAction", tr("Open..."), QKeySequence::Open, tr("Open a saved session"));
    m_save = make("saveSessionAction", tr("Save"), QKeySequence::Save, tr("Save the current session"));
    m_close = make("closeSessionAction", tr("Close"), QKeySequence(Qt::CTRL | Qt::Key_W),
        tr("Close the current session and start a new one"));
    m_export = make(
        "exportAction", tr("Export..."), QKeySequence(Qt::CTRL | Qt::Key_E), tr("Render the session to an audio file"));
    m_share = make("shareAction", tr("Share..."), QKeySequence(), tr("Share the session"));
    m_undo = make("undoAction", tr("Undo"), QKeySequence::Undo, tr("Undo the last edit"));
    m_redo = make(
        "redoAction", tr("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), tr("Redo the last undone edit"));

    connect(m_new, &QAction::triggered, this, [this] {
        KRSessionController::presentFormSheet(new KRNewSessionViewController(m_model));
        finished();
    });
    connect(m_open, &QAction::triggered, this, [this] {
        KRSessionController::presentFormSheet(new KRSessionsViewController(m_model));
        finished();
    });
    connect(m_save, &QAction::triggered, this, [this] { doSave(); });
    connect(m_close, &QAction::triggered, this, [this] { doClose(); });
    connect(m_export, &QAction::triggered, this, [this] {
        KRScreenRegistry::shared().present(KRScreenName::Export, {});
        finished();
    });
    connect(m_share, &QAction::triggered, this, [this] {
        // Unlike the other presenting commands, Share runs the pending callback before presenting
        // its screen, not after.
        finished();
        KRScreenRegistry::shared().present(KRScreenName::Share, {});
    });
    connect(m_undo, &QAction::triggered, this, [this] { doUndo(false); });
    connect(m_redo, &QAction::triggered, this, [this] { doUndo(true); });
    // Refreshes only on the notification whose `prior` flag is false; the observer id is kept so
    // the destructor can remove it.
    m_playingObserver = m_model.addObserverForKey(KRModelPlayingKey, [this](std::string_view, bool prior) {
        if (!prior)
            updateEnabledStates();
    });
    updateEnabledStates();
}

KRSessionActions::~KRSessionActions()
{
    m_model.removeObserverForKey(m_playingObserver);
    // The manager is held weakly, so one that is already gone has no observer left to remove.
    if (std::shared_ptr<UndoManager> followed = m_followed.lock())
        followed->removeChangeObserver(m_undoObserver);
}

KRSessionActions* KRSessionActions::of(const QWidget* widget)
{
    // Checks the widget itself, then each ancestor, for a set that is a direct child; the nearest
    // one wins.
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* actions = w->findChild<KRSessionActions*>(QString(), Qt::FindDirectChildrenOnly))
            return actions;
    return nullptr;
}

void KRSessionActions::followUndoManager()
{
    const std::shared_ptr<UndoManager>& manager = m_model.undo().undoManager();
    // Nothing changes when the model still holds the followed manager, or holds none while none is
    // followed.
    if (manager.get() == m_followed.lock().get())
        return;
    if (std::shared_ptr<UndoManager> old = m_followed.lock())
        old->removeChangeObserver(m_undoObserver);
    m_followed = manager;
    if (manager)
        m_undoObserver = manager->addChangeObserver([this] { updateUndoActions(); });
}

QAction* KRSessionActions::make(
    const char* objectName, const QString& text, const QKeySequence& key, const QString& tip)
{
    auto* action = new QAction(text, this);
    action->setObjectName(objectName);
    action->setShortcut(key);
    // Window context: the shortcut works while the window holding the action is active, whether or
    // not a menu is open.
    action->setShortcutContext(Qt::WindowShortcut);
    // The key's native text is appended, as in "Save the current session (Ctrl+S)" where that is
    // the native text; Share has no key, so its tip stays bare.
    action->setToolTip(key.isEmpty() ? tip : tip + " (" + key.toString(QKeySequence::NativeText) + ")");
    return action;
}

void KRSessionActions::installIn(QWidget* window)
{
    if (!window)
        return;
    updateEnabledStates();
    // The contains check keeps a repeated install from adding an action twice.
    for (QAction* action : { m_new, m_open, m_save, m_close, m_export, m_share, m_undo, m_redo })
        if (!window->actions().contains(action))
            window->addAction(action);
}

void KRSessionActions::updateEnabledStates()
{
    const KRScreenRegistry& registry = KRScreenRegistry::shared();
    const bool stopped = !m_model.playing();
    for (QAction* action : { m_new, m_open, m_save, m_close })
        action->setEnabled(stopped);
    updateUndoActions();
    const bool canExport = registry.has(KRScreenName::Export);
    // Export and Share need both a presenter in the registry and a stopped transport; the tooltip
    // set here replaces the one given in make.
    m_export->setEnabled(canExport && stopped);
    m_export->setToolTip(
        canExport ? tr("Render the session to an audio file (Ctrl+E)") : tr("Export is not available in this build"));
    const bool canShare = registry.has(KRScreenName::Share);
    m_share->setEnabled(canShare && stopped);
    m_share->setToolTip(canShare ? tr("Share the session") : tr("Sharing is not available in this build"));
}

void KRSessionActions::updateUndoActions()
{
    followUndoManager();
    const std::shared_ptr<UndoManager> manager = m_followed.lock();
    const bool stopped = !m_model.playing();
    auto follow = [stopped](QAction* action, bool can, const std::string& name, const QString& verb,
                      const QString& nothing, const QString& key) {
        const QString text = name.empty() ? verb : verb + ' ' + QString::fromStdString(name);
        action->setEnabled(stopped && can);
        action->setText(text);
        // Tooltip priority: nothing to undo first, then a playing transport, then the named step
        // with its key, e.g. "Undo Delete Segment (Ctrl+Z)"; an empty step name leaves just
        // "Undo".
        if (!can)
            action->setToolTip(nothing);
        else if (!stopped)
            action->setToolTip(tr("Stop the transport first"));
        else
            action->setToolTip(text + " (" + key + ")");
    };
    follow(m_undo, manager && manager->canUndo(), manager ? manager->undoActionName() : std::string(), tr("Undo"),
        tr("There is nothing to undo"), m_undo->shortcut().toString(QKeySequence::NativeText));
    follow(m_redo, manager && manager->canRedo(), manager ? manager->redoActionName() : std::string(), tr("Redo"),
        tr("There is nothing to redo"), m_redo->shortcut().toString(QKeySequence::NativeText));
}

void KRSessionActions::finished()
{
    // The callback is moved out and cleared before it runs, so a callback it sets for the next
    // command survives.
    if (auto after = std::move(m_after)) {
        m_after = nullptr;
        after();
    }
}

void KRSessionActions::doSave()
{
    // The callback is taken now but called only from the save's completion, so a command triggered
    // while the save is pending does not run it.
    auto after = std::move(m_after);
    m_after = nullptr;
    // A failed save is told (a cancelled name prompt is the user's own answer); the
    // popover closes whatever the result.
    KRSessionController::saveSession(m_model, m_model.currentSession(), [after](bool success, const Error& error) {
        if (!success && !KRSessionController::isCancelledByUser(error))
            VNBlockAlertView::showError(error);
        if (after)
            after();
    });
}

void KRSessionActions::doClose()
{
    auto after = std::move(m_after);
    m_after = nullptr;
    KRModel& model = m_model;
    KRSessionController::closeSession(model, model.currentSession(), [&model, after](bool success, const Error& error) {
        // A close that did not happen left the session current; a failure is told.
        if (!success && !KRSessionController::isCancelledByUser(error))
            VNBlockAlertView::showError(error);
        // Whatever the outcome, a model left without a current session gets a fresh one before the
        // callback runs.
        if (!model.currentSession())
            KRSessionController::makeFreshSession(model);
        if (after)
            after();
    });
}

void KRSessionActions::doUndo(bool redo)
{
    // The action is enabled only while its stack holds a step; a trigger that races a
    // change of the stack does nothing.
    const auto& manager = m_model.undo().undoManager();
    if (manager && redo && manager->canRedo())
        manager->redo();
    else if (manager && !redo && manager->canUndo())
        manager->undo();
    // The pending callback runs even when neither stack had a step.
    finished();
}
