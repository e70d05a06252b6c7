#include "VNKeyboard.h"

#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

const char* const kScopeProperty = "vnKeyboardScope";
const char* const kBlockedProperty = "vnBlockedByDialog";

bool isPlain(const QKeyEvent* key) { return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier; }

bool isReturnKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// Whether `ancestor` holds w, also across windows (a menu or popup opened from a dialog).
bool holds(const QWidget* ancestor, const QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

// The place w's keyboard is kept in: the nearest marked root holding it.
QWidget* scopeOf(QWidget* w)
{
    for (; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (w->property(kScopeProperty).toBool())
            return w;
    return nullptr;
}

// A text field that acts on its Return (something listens to returnPressed).
class ReturnListeners : public QObject {
public:
    static bool actsOnReturn(const QLineEdit* field)
    {
        const auto receivers = &ReturnListeners::receivers;
        return (field->*receivers)(SIGNAL(returnPressed())) > 0;
    }
};

// Whether Qt holds w's window behind a modal dialog (as the kit heard from Qt's
// WindowBlocked and WindowUnblocked): Qt gives such a window no key, yet it still fires a
// shortcut of its widgets (a widget's or its children's context) while it is the active
// window.
bool blockedByDialog(const QWidget* w)
{
    const QWindow* window = w ? w->window()->windowHandle() : nullptr;
    return window && window->property(kBlockedProperty).toBool();
}

// Asks the desktop for the modal dialog, once the event being handled is through: the keys
// the user types next are the dialog's. (A popup open over it has the keyboard already.)
void askForDialog()
{
    QPointer<QWidget> dialog = QApplication::activeModalWidget();
    if (!dialog || QApplication::activePopupWidget())
        return;
    QMetaObject::invokeMethod(
        dialog,
        [dialog] {
            if (dialog->isVisible() && QApplication::activeWindow() != dialog) {
                dialog->raise();
                dialog->activateWindow();
            }
        },
        Qt::QueuedConnection);
}

class KeyboardRules final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
            // A button that becomes the default when it has had the keyboard would take a
            // Return meant for a text field or for nothing at all (Log out, pressed by the
            // Return of a comment).
            if (auto* button = qobject_cast<QPushButton*>(watched))
                button->setAutoDefault(false);
            return false;
        case QEvent::WindowBlocked:
        case QEvent::WindowUnblocked:
            if (watched->isWindowType())
                watched->setProperty(kBlockedProperty, event->type() == QEvent::WindowBlocked);
            return false;
        case QEvent::WindowActivate:
            // The desktop gave the keyboard to a window behind a dialog (a click on it, or
            // the keyboard handed back to it): the dialog is the one that answers keys.
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow() && blockedByDialog(window))
                askForDialog();
            return false;
        case QEvent::Shortcut:
            return shortcutBehindDialog(watched);
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (auto* widget = qobject_cast<QWidget*>(watched))
                return key(widget, static_cast<QKeyEvent*>(event));
            return false;
        default:
            return false;
        }
    }

private:
    bool key(QWidget* widget, QKeyEvent* key)
    {
        const QEvent::Type type = key->type();
        const bool returnKey = isPlain(key) && isReturnKey(key->key());
        if (type == QEvent::KeyRelease || (m_returnField && !holds(widget, m_returnField)))
            m_fieldReturn = nullptr;
        if (!returnKey)
            return false;
        // The Return of a field that acted on it, coming up to what holds the field.
        if (key == m_fieldReturn && m_returnField && widget != m_returnField) {
            key->accept();
            return true;
        }
        if (auto* field = qobject_cast<QLineEdit*>(widget); field && type == QEvent::KeyPress) {
            const bool acts = ReturnListeners::actsOnReturn(field);
            m_fieldReturn = acts ? key : nullptr;
            m_returnField = acts ? field : nullptr;
            return false;
        }
        // The button the user moved the keyboard onto (a push or tool button, a check box, a
        // pad) takes Return, before any default button and any shortcut on the key.
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (!button || !button->hasFocus() || !button->isEnabled())
            return false;
        key->accept();
        if (type == QEvent::KeyPress && !key->isAutoRepeat())
            button->animateClick();
        return true;
    }

    // A shortcut of a window behind a modal dialog that the desktop left the keyboard with:
    // it does not fire (Escape would close the screen behind an alert), and the desktop is
    // asked for the dialog.
    bool shortcutBehindDialog(QObject* owner)
    {
        std::vector<QWidget*> widgets;
        if (auto* action = qobject_cast<QAction*>(owner)) {
            for (QObject* object : action->associatedObjects())
                if (auto* w = qobject_cast<QWidget*>(object))
                    widgets.push_back(w);
        } else if (auto* shortcut = qobject_cast<QShortcut*>(owner)) {
            if (auto* w = qobject_cast<QWidget*>(shortcut->parent()))
                widgets.push_back(w);
        }
        if (widgets.empty() || !std::all_of(widgets.begin(), widgets.end(), blockedByDialog))
            return false;
        askForDialog();
        return true;
    }

    // The Return a text field acted on, while it goes up to what holds the field.
    const QKeyEvent* m_fieldReturn = nullptr;
    QPointer<QLineEdit> m_returnField;
};

// Asks the desktop again, for a second, to activate a window that should have the
// keyboard, while none of ours has it.
class Reactivation final : public QTimer {
public:
    explicit Reactivation(QWidget* window)
        : QTimer(window)
        , m_window(window)
    {
        setInterval(100);
        connect(this, &QTimer::timeout, this, &Reactivation::retry);
        start();
    }

private:
    void retry()
    {
        QWidget* active = QApplication::activeWindow();
        if (!m_window || !m_window->isVisible() || active || ++m_tries > 10) {
            deleteLater();
            return;
        }
        m_window->activateWindow();
    }

    QPointer<QWidget> m_window;
    int m_tries = 0;
};

} // namespace

void VNKeyboard::install()
{
    static QPointer<KeyboardRules> rules;
    if (rules || !QCoreApplication::instance())
        return;
    rules = new KeyboardRules(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(rules);
}

QWidget* VNKeyboard::firstUsableRow(QWidget* view)
{
    if (!view)
        return nullptr;
    std::vector<VNTableView*> tables;
    if (auto* table = qobject_cast<VNTableView*>(view))
        tables.push_back(table);
    for (VNTableView* table : view->findChildren<VNTableView*>())
        tables.push_back(table);
    for (VNTableView* table : tables) {
        // A list of another place shown inside this view (a popover over a screen) is not its.
        const QWidget* scope = scopeOf(table);
        if (!table->isVisible() || (scope && scope != view && holds(view, scope)))
            continue;
        if (QWidget* row = table->firstFocusableRow())
            return row;
    }
    return nullptr;
}

VNKeyboardScope::VNKeyboardScope(QWidget* parent)
    : QWidget(parent)
{
    setProperty(kScopeProperty, true);
}

bool VNKeyboardScope::focusNextPrevChild(bool next)
{
    const auto step = [next](QWidget* w) { return next ? w->nextInFocusChain() : w->previousInFocusChain(); };
    QWidget* from = QApplication::focusWidget();
    if (!from || (from != this && !isAncestorOf(from)))
        from = this;
    // The window's focus chain is a ring: walked from the keyboard, it comes back round to
    // the first control here after the last.
    for (QWidget* w = step(from); w && w != from; w = step(w)) {
        // A widget handing its keyboard to another is passed: that other is on the chain.
        if (isAncestorOf(w) && w->isEnabled() && w->isVisibleTo(this) && !w->focusProxy()
            && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            break;
        }
    }
    // No other control: the keyboard stays where it is.
    return true;
}

bool VNKeyboard::keyboardWith(QWidget* w)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !w || holds(w, focus))
        return true;
    QWidget* scope = scopeOf(w);
    return scope && holds(focus, w) && holds(scope, focus);
}

void VNKeyboard::tableFilled(QWidget* table)
{
    auto* list = qobject_cast<VNTableView*>(table);
    QWidget* scope = list && list->isVisible() ? scopeOf(list) : nullptr;
    if (!scope)
        return;
    QWidget* focus = QApplication::focusWidget();
    const bool onHolder = focus ? focus == list || focus == list->viewport() || focus == list->widget()
            || (holds(focus, list) && holds(scope, focus))
                                : scope->window()->isActiveWindow();
    if (!onHolder)
        return;
    if (QWidget* row = list->firstFocusableRow())
        row->setFocus(Qt::OtherFocusReason);
}

void VNKeyboard::giveBack(QWidget* before, QWidget* window)
{
    QWidget* target = before && before->isVisible() ? before : nullptr;
    QWidget* top = target ? target->window() : window ? window->window() : nullptr;
    // A window that went before its dialogs (kept, hidden, as their owner) hands on to the
    // nearest window under it that shows.
    while (top && !top->isVisible())
        top = top->parentWidget() ? top->parentWidget()->window() : nullptr;
    if (!top)
        return;
    top->activateWindow();
    if (target)
        target->setFocus(Qt::OtherFocusReason);
    // The desktop may take the activation back while the closing window goes.
    new Reactivation(top);
}
