#pragma once

// The session commands as one QAction each (new, open, save, close, export, share,
// undo, redo), shared by the session menu's rows and the keyboard: Ctrl+N, Ctrl+O,
// Ctrl+S, Ctrl+W, Ctrl+E, Ctrl+Z and Ctrl+Shift+Z. One set per window, working on the
// model it is given: the root window makes and installs its set at launch through the
// screen registry, so the keys answer before any menu opens, and the session menu
// shown from the window triggers the same set (KRSessionActions::of); no other action
// of the window takes these keys. Export and Share stay disabled, with a
// tooltip, while nothing presents their screens; every command waits while the
// transport plays, as the session menu does. Undo and Redo follow the undo stack:
// enabled only while it holds a step, named after it ("Undo Delete Segment").
//
// Main thread only.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class KRModel;
class QAction;
class UndoManager;
class QWidget;

class KRSessionActions : public QObject {
    Q_OBJECT
public:
    explicit KRSessionActions(KRModel& model, QObject* parent = nullptr);
    ~KRSessionActions() override;

    // The set installed in the window that holds `widget` (a set that is a child of the
    // widget or of one of its parents); null when there is none.
    static KRSessionActions* of(const QWidget* widget);

    QAction* newSession() const { return m_new; }
    QAction* open() const { return m_open; }
    QAction* save() const { return m_save; }
    QAction* close() const { return m_close; }
    QAction* exportSession() const { return m_export; }
    QAction* share() const { return m_share; }
    QAction* undo() const { return m_undo; }
    QAction* redo() const { return m_redo; }

    // Puts the actions on a window (idempotent).
    void installIn(QWidget* window);
    // Export and Share follow the screen registry, every command the transport, Undo and
    // Redo the undo stack too.
    void updateEnabledStates();

    // Called once when the command triggered last has done its work (the menu closes
    // its popover then); cleared after the call.
    void setAfterNextCommand(std::function<void()> after) { m_after = std::move(after); }

private:
    QAction* make(const char* objectName, const QString& text, const QKeySequence& key, const QString& tip);
    void finished();
    void doSave();
    void doClose();
    void doUndo(bool redo);
    // Observes the model's undo manager (again, when it was replaced).
    void followUndoManager();
    void updateUndoActions();

    KRModel& m_model;
    uint64_t m_playingObserver = 0;
    QAction* m_new;
    QAction* m_open;
    QAction* m_save;
    QAction* m_close;
    QAction* m_export;
    QAction* m_share;
    QAction* m_undo;
    QAction* m_redo;
    std::function<void()> m_after;
    std::weak_ptr<UndoManager> m_followed;
    int m_undoObserver = 0;
};
