#include "VNKeyboard.h"

#include "VNAccessibility.h"
#include "VNControl.h"
#include "VNInputShield.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"
#include "VNViewController.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

const char* const kScopeProperty = "vnKeyboardScope";
const char* const kBlockedProperty = "vnBlockedByDialog";
const char* const kTargetName = "vnKeyboardTarget";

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

bool isScope(const QWidget* w) { return w && w->property(kScopeProperty).toBool(); }

bool takesTab(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus; }

// Whether w belongs to view's own keys: inside it, in its window, and not in a place of its
// own shown over it (a popover over the screen).
bool ownedBy(QWidget* view, QWidget* w)
{
    return holds(view, w) && w->window() == view->window() && scopeOf(w) == scopeOf(view);
}

// A field the user types into.
bool isField(const QWidget* w)
{
    if (auto* line = qobject_cast<const QLineEdit*>(w))
        return !line->isReadOnly();
    if (auto* text = qobject_cast<const QTextEdit*>(w))
        return !text->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(w))
        return !plain->isReadOnly();
    return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

// Any other control that acts on keys; the widgets that only hold others (a plain widget, a
// frame, a scroll area, a stack) are none.
bool isControl(const QWidget* w)
{
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w)
        || qobject_cast<const QComboBox*>(w) || qobject_cast<const VNControl*>(w) || qobject_cast<const QTabBar*>(w)
        || qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTextEdit*>(w)
        || qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QLineEdit*>(w);
}

// The first usable tab stop of view's own, in Tab order, that `wanted` accepts.
template <class Wanted> QWidget* firstInTabOrder(QWidget* view, Wanted wanted)
{
    if (!view)
        return nullptr;
    // The window's focus chain is a ring: walked from the view, it comes back to it.
    for (QWidget* w = view->nextInFocusChain(); w && w != view; w = w->nextInFocusChain())
        if (!w->focusProxy() && takesTab(w) && VNKeyboard::usable(w) && ownedBy(view, w) && wanted(w))
            return w;
    return nullptr;
}

// The row an item view's keyboard starts on: the one it has, else its checked one, else
// the first (Qt's own when it takes the keyboard). False when it shows no row.
bool prepareItemView(QAbstractItemView* list)
{
    const QAbstractItemModel* model = list->model();
    if (!model || model->rowCount(list->rootIndex()) == 0)
        return false;
    if (!list->currentIndex().isValid())
        for (int row = 0; row < model->rowCount(list->rootIndex()); ++row) {
            const QModelIndex index = model->index(row, 0, list->rootIndex());
            if (index.data(Qt::CheckStateRole).toInt() == Qt::Checked) {
                list->setCurrentIndex(index);
                break;
            }
        }
    return true;
}

// A table's starting row: in a list of choices (marked so, or every row a check-mark row)
// its checked row, else its first usable row.
QWidget* startingRow(VNTableView* table)
{
    VNTableViewCell* first = table->firstFocusableRow();
    if (!first)
        return nullptr;
    bool choices = true;
    VNTableViewCell* checked = nullptr;
    for (int s = 0; s < table->numberOfSections(); ++s)
        for (int r = 0; r < table->numberOfRows(s); ++r) {
            VNTableViewCell* row = table->cellForRow({ s, r });
            if (!row || !VNKeyboard::usable(row) || !takesTab(row))
                continue;
            if (!checked && row->accessoryType() == VNTableViewCell::Accessory::Checkmark)
                checked = row;
            if (!VNAccessibility::rowsAreChoices(row))
                choices = false;
        }
    return choices && checked ? checked : first;
}

// The screen shown at the root of a place: the nearest one, breadth first, that is not in a
// place of its own inside it.
VNViewController* screenAt(QWidget* place)
{
    std::deque<QWidget*> queue { place };
    while (!queue.empty()) {
        QWidget* w = queue.front();
        queue.pop_front();
        if (VNViewController* c = VNViewController::controllerOfView(w); c && c->isViewLoaded() && c->view() == w)
            return c;
        for (QObject* o : w->children())
            if (auto* child = qobject_cast<QWidget*>(o); child && !child->isWindow() && !isScope(child))
                queue.push_back(child);
    }
    return nullptr;
}

// What a place names as its keyboard target (setTargetOf).
class NamedTarget final : public QObject {
public:
    NamedTarget(QWidget* place, std::function<QWidget*()> target)
        : QObject(place)
        , m_target(std::move(target))
    {
        setObjectName(QString::fromLatin1(kTargetName));
    }
    QWidget* target() const { return m_target ? m_target() : nullptr; }
    void setTarget(std::function<QWidget*()> target) { m_target = std::move(target); }

private:
    std::function<QWidget*()> m_target;
};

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
    explicit KeyboardRules(QObject* parent)
        : QObject(parent)
    {
        connect(qApp, &QApplication::focusChanged, this, &KeyboardRules::focusChanged);
    }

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
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow()) {
                // The desktop gave the keyboard to a window behind a dialog (a click on it, or
                // the keyboard handed back to it): the dialog is the one that answers keys.
                if (blockedByDialog(window))
                    askForDialog();
                else
                    activated(window);
            }
            return false;
        case QEvent::WindowDeactivate:
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow())
                leftBehind(window);
            return false;
        case QEvent::EnabledChange:
        case QEvent::Hide:
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && !widget->isWindow())
                goneBehind(widget);
            return false;
        case QEvent::Shortcut:
            return shortcutBehindDialog(watched);
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (auto* widget = qobject_cast<QWidget*>(watched))
                return key(widget, static_cast<QKeyEvent*>(event))
                    || downIntoList(widget, static_cast<QKeyEvent*>(event));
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

    // Qt hands the keyboard of a control that is disabled or hidden to the next control in
    // Tab order, and drops that of a deleted one: both go to the keyboard target instead.
    void focusChanged(QWidget* old, QWidget* now)
    {
        if (!old || m_handing)
            return;
        if (!now) {
            // Nowhere (its control deleted, or a program let go of it): once the event is
            // through, the target takes it, unless something else did meanwhile.
            QPointer<QWidget> window = old->window();
            QPointer<QWidget> scope = scopeOf(old);
            QTimer::singleShot(0, this, [this, window, scope] {
                if (!window || QApplication::focusWidget() || QApplication::activeWindow() != window
                    || QApplication::activePopupWidget() || blockedByDialog(window))
                    return;
                handTo(scope && scope->isVisible() && holds(window, scope) ? scope.data() : window.data(), nullptr);
            });
            return;
        }
        if (now->window() != old->window() || (old->isEnabled() && old->isVisible()))
            return;
        QWidget* scope = scopeOf(old);
        handTo(scope && scope->isVisible() ? scope : now->window(), now);
    }

    // Gives the place's keyboard to its target (the place itself when nothing there takes
    // keys), from `from`, which Qt chose.
    void handTo(QWidget* place, QWidget* from)
    {
        QWidget* target = VNKeyboard::targetOf(place);
        if (!target)
            target = place;
        if (target == from || (from && target->focusProxy() == from))
            return;
        m_handing = true;
        target->setFocus(Qt::OtherFocusReason);
        m_handing = false;
        // Qt tells screen readers of the focus it gave before ours: they hear ours again last.
        QPointer<QWidget> told = QApplication::focusWidget();
        QTimer::singleShot(0, this, [told] {
            if (told && told->hasFocus()) {
                QAccessibleEvent focus(told.data(), QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
        });
    }

    // A window comes to the front: when the control it would give the keyboard to went
    // while it was behind (deleted), or cannot take it, its target takes it before Qt gives
    // it to the window's first control.
    void activated(QWidget* window)
    {
        // The scope the keyboard was left in, when the control that had it went.
        QPointer<QWidget> scope;
        for (const Behind& left : m_behind)
            if (left.window == window)
                scope = left.scope;
        forget(window);
        if (QApplication::activePopupWidget())
            return;
        QWidget* focus = window->focusWidget();
        if (focus && VNKeyboard::usable(focus))
            return;
        if (focus)
            scope = scopeOf(focus);
        handTo(scope && scope->isVisible() && holds(window, scope) ? scope.data() : window, nullptr);
    }

    // What had the keyboard in a window that goes behind another.
    void leftBehind(QWidget* window)
    {
        forget(window);
        if (QWidget* focus = window->focusWidget())
            m_behind.push_back({ window, focus, scopeOf(focus) });
    }
    void forget(QWidget* window)
    {
        std::erase_if(m_behind, [window](const Behind& left) { return !left.window || left.window == window; });
    }

    // A control disabled or hidden while its window is behind another: Qt hands the window's
    // keyboard on to the next control there too, which the window's return would give it
    // to. It goes to the target instead.
    void goneBehind(QWidget* widget)
    {
        if (widget->isEnabled() && widget->isVisible())
            return;
        for (const Behind& left : m_behind)
            if (left.window && left.window == widget->window() && left.focus && holds(widget, left.focus)) {
                QPointer<QWidget> behind = left.window;
                QPointer<QWidget> scope = left.scope;
                QTimer::singleShot(0, this, [this, behind, scope] {
                    if (!behind || behind->isActiveWindow())
                        return;
                    QWidget* place = scope && scope->isVisible() ? scope.data() : behind.data();
                    if (QWidget* target = VNKeyboard::targetOf(place)) {
                        m_handing = true;
                        target->setFocus(Qt::OtherFocusReason); // kept for the window's return
                        m_handing = false;
                        leftBehind(behind);
                    }
                });
                return;
            }
    }

    // Down in a text field over a list (a search over its results) goes to the list's first
    // row. A field in a table's row leaves the arrows to its row.
    bool downIntoList(QWidget* widget, QKeyEvent* key)
    {
        auto* field = qobject_cast<QLineEdit*>(widget);
        if (!field || key->key() != Qt::Key_Down || !isPlain(key) || VNTableView::tableOf(field)
            || (field->completer() && field->completer()->popup() && field->completer()->popup()->isVisible()))
            return false;
        // Only the list right after the field: a form's next field or button is no list.
        QWidget* next = field->nextInFocusChain();
        while (next && next != field
            && (next->focusProxy() || !takesTab(next) || !VNKeyboard::usable(next)
                || next->window() != field->window()))
            next = next->nextInFocusChain();
        QWidget* row = nullptr;
        if (auto* cell = qobject_cast<VNTableViewCell*>(next); cell && VNTableView::tableOf(cell))
            row = VNTableView::tableOf(cell)->firstFocusableRow();
        else if (auto* list = qobject_cast<QAbstractItemView*>(next); list && prepareItemView(list))
            row = list;
        if (!row || scopeOf(row) != scopeOf(field))
            return false;
        key->accept();
        if (key->type() == QEvent::KeyPress)
            row->setFocus(Qt::TabFocusReason);
        return true;
    }

    // The Return a text field acted on, while it goes up to what holds the field.
    const QKeyEvent* m_fieldReturn = nullptr;
    QPointer<QLineEdit> m_returnField;
    // Set while the kit moves the keyboard itself.
    bool m_handing = false;
    // Each window behind another, with what had its keyboard and the scope that held it.
    struct Behind {
        QPointer<QWidget> window, focus, scope;
    };
    std::vector<Behind> m_behind;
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

bool VNKeyboard::usable(const QWidget* w)
{
    return w && w->isVisible() && w->isEnabled() && !VNInputShield::isLeaving(w);
}

QWidget* VNKeyboard::placeOf(QWidget* w)
{
    if (!w)
        return nullptr;
    QWidget* scope = scopeOf(w);
    return scope && scope->isVisible() ? scope : w->window();
}

void VNKeyboard::setTargetOf(QWidget* place, std::function<QWidget*()> target)
{
    if (!place)
        return;
    if (auto* named = place->findChild<NamedTarget*>(QString::fromLatin1(kTargetName), Qt::FindDirectChildrenOnly))
        named->setTarget(std::move(target));
    else
        new NamedTarget(place, std::move(target));
}

QWidget* VNKeyboard::targetOf(QWidget* place)
{
    if (!place)
        return nullptr;
    QWidget* target = nullptr;
    if (auto* named = place->findChild<NamedTarget*>(QString::fromLatin1(kTargetName), Qt::FindDirectChildrenOnly))
        target = named->target();
    else if (VNViewController* screen = screenAt(place))
        target = screen->keyboardTarget();
    // One that cannot take it now (a Sign In disabled while it waits) leaves the choice to
    // the kit's rule.
    if (!usable(target))
        target = firstControl(place);
    return usable(target) ? target : nullptr;
}

QWidget* VNKeyboard::firstUsableRow(QWidget* view)
{
    if (!view)
        return nullptr;
    std::vector<QWidget*> lists;
    if (qobject_cast<VNTableView*>(view) || qobject_cast<QAbstractItemView*>(view))
        lists.push_back(view);
    for (QWidget* w : view->findChildren<QWidget*>())
        if (qobject_cast<VNTableView*>(w) || qobject_cast<QAbstractItemView*>(w))
            lists.push_back(w);
    for (QWidget* list : lists) {
        // A list of another place shown inside this view (a popover over a screen) is not its.
        if (!usable(list) || (list != view && !ownedBy(view, list)))
            continue;
        if (auto* table = qobject_cast<VNTableView*>(list)) {
            if (QWidget* row = startingRow(table))
                return row;
        } else if (auto* items = qobject_cast<QAbstractItemView*>(list); takesTab(items) && prepareItemView(items)) {
            return items;
        }
    }
    return nullptr;
}

QWidget* VNKeyboard::firstField(QWidget* view)
{
    return firstInTabOrder(view, [](QWidget* w) { return isField(w); });
}

QWidget* VNKeyboard::firstControl(QWidget* view)
{
    if (!view)
        return nullptr;
    if (QWidget* row = firstUsableRow(view))
        return row;
    // A view that answers keys of its own (the metronome's T and M) and says what it is.
    if (!view->isWindow() && !isScope(view) && view->focusPolicy() != Qt::NoFocus && !view->accessibleName().isEmpty()
        && usable(view))
        return view;
    if (QWidget* field = firstField(view))
        return field;
    return firstInTabOrder(view, [](QWidget* w) { return isControl(w); });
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
    QWidget* target = usable(before) ? before : nullptr;
    QWidget* top = target ? target->window() : window ? window->window() : nullptr;
    // A window that went before its dialogs (kept, hidden, as their owner) hands on to the
    // nearest window under it that shows.
    while (top && !top->isVisible())
        top = top->parentWidget() ? top->parentWidget()->window() : nullptr;
    if (!top)
        return;
    if (!target) {
        // The place is gone (a deleted overlay, a closed screen): the keyboard target of
        // where it returns to, never the window's first control, which Qt would choose.
        QWidget* place = window && window->window() == top && window->isVisible() ? placeOf(window) : top;
        target = targetOf(place);
        if (!target && place != top)
            target = targetOf(top);
    }
    // In a window behind another of ours, it is kept for the window's return.
    if (target)
        target->setFocus(Qt::OtherFocusReason);
    const QWidget* active = QApplication::activeWindow();
    if (active == top || (active && active->isVisible()))
        return;
    top->activateWindow();
    // The desktop may take the activation back while the closing window goes.
    new Reactivation(top);
}
