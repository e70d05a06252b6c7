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
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The tests make a breach a failure of the test that caused it; elsewhere it is logged.
extern "C" __attribute__((weak)) void tessaro2KeyboardBreach(const char* what);

namespace {

const char* const kScopeProperty = "vnKeyboardScope";
const char* const kBlockedProperty = "vnBlockedByDialog";
const char* const kTargetName = "vnKeyboardTarget";
const char* const kEntryName = "vnKeyboardEntry";
const char* const kLeftProperty = "vnKeyboardLeft";
const char* const kDestructiveProperty = "destructive";
const char* const kReasonProperty = "vnKeyboardReason";
const char* const kWatchedModelProperty = "vnKeyboardWatchedModel";

bool isPlain(const QKeyEvent* key) { return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier; }

// A control the user put the keyboard on themselves (by Tab, a click or a shortcut), as it
// is now: one that became a sign-out while it held the keyboard was chosen as something else.
bool chosenByUser(const QWidget* w)
{
    const int reason = w->property(kReasonProperty).toInt();
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason
        || reason == Qt::ShortcutFocusReason;
}

// Where the kit may give the keyboard back unasked: never to a control that signs out,
// unlinks or deletes, unless the user chose it as such.
bool givenBackTo(const QWidget* w) { return !VNKeyboard::isDestructive(w) || chosenByUser(w); }

bool isReturnKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

bool isModifier(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta
        || key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

// Whether `ancestor` holds w, also across windows (a menu or popup opened from a dialog).
bool holds(const QWidget* ancestor, const QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

bool isScope(const QWidget* w) { return w && w->property(kScopeProperty).toBool(); }

// The place w's keyboard is kept in: the nearest marked root holding it.
QWidget* scopeOf(QWidget* w)
{
    for (; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (isScope(w))
            return w;
    return nullptr;
}

// A place on its way out (left, fading, sliding away): gone for the user though it shows.
bool leaving(const QWidget* w)
{
    for (const QWidget* p = w; p; p = p->isWindow() ? nullptr : p->parentWidget())
        if (p->property(kLeftProperty).toBool())
            return true;
    return VNInputShield::isLeaving(w);
}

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
        || qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QLineEdit*>(w)
        || qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const VNTableViewCell*>(w)
        || qobject_cast<const VNTableView*>(w);
}

// What is made to hold others whatever its name: a scroll area, a stack of pages.
bool holdsOthers(const QWidget* w)
{
    return (qobject_cast<const QAbstractScrollArea*>(w) && !isControl(w)) || qobject_cast<const QStackedWidget*>(w);
}

// A view that answers keys of its own and says what it is (the timeline, the metronome).
bool isNamedKeyView(const QWidget* w)
{
    return !w->isWindow() && !isScope(w) && !holdsOthers(w) && w->focusPolicy() != Qt::NoFocus
        && !w->accessibleName().isEmpty();
}

// What only holds others: it draws no focus and takes no key of its own.
bool isContainer(const QWidget* w) { return !isControl(w) && !isNamedKeyView(w); }

// The name a screen reader says, as the accessibility bridge gives it.
QString nameOf(QWidget* w)
{
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w))
        return accessible->text(QAccessible::Name);
    return w->accessibleName();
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

// The next tab stop from `from` in a direction, inside `scope` (round past its last control
// back to its first) or, without one, in from's window outside every scope: usable, and
// something that draws focus and takes keys. Null when there is none but `from`.
QWidget* tabStop(QWidget* from, bool next, QWidget* scope)
{
    const auto step = [next](QWidget* w) { return next ? w->nextInFocusChain() : w->previousInFocusChain(); };
    QWidget* window = from->window();
    for (QWidget* w = step(from); w && w != from; w = step(w)) {
        // A widget handing its keyboard to another is passed: that other is on the chain.
        if (w->focusProxy() || !takesTab(w) || !w->isEnabled() || !w->isVisibleTo(window) || w->window() != window
            || leaving(w) || isContainer(w))
            continue;
        if (scope ? holds(scope, w) && scopeOf(w) == scope : !scopeOf(w))
            return w;
    }
    return nullptr;
}

// A control that types Tab itself keeps it.
bool typesTab(const QWidget* w)
{
    if (auto* text = qobject_cast<const QTextEdit*>(w))
        return !text->tabChangesFocus() && !text->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(w))
        return !plain->tabChangesFocus() && !plain->isReadOnly();
    return false;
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

NamedTarget* namedTargetOf(QWidget* place)
{
    return dynamic_cast<NamedTarget*>(
        place->findChild<QObject*>(QString::fromLatin1(kTargetName), Qt::FindDirectChildrenOnly));
}

// Where the keyboard was when a place was entered, for its hand-back.
class Entry final : public QObject {
public:
    explicit Entry(QWidget* place)
        : QObject(place)
    {
        setObjectName(QString::fromLatin1(kEntryName));
    }
    QPointer<QWidget> before;
    // Whether the kit had put it there by default, and the control it stood in for.
    bool beforeByDefault = false;
    QPointer<QWidget> lost;
};

Entry* entryOf(QWidget* place)
{
    return dynamic_cast<Entry*>(
        place->findChild<QObject*>(QString::fromLatin1(kEntryName), Qt::FindDirectChildrenOnly));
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

// The scopes made so far; the topmost place of a window is looked for among them.
std::vector<QPointer<QWidget>>& scopes()
{
    static std::vector<QPointer<QWidget>> all;
    return all;
}

// Whether scope `a` lies above scope `b` of the same window: inside it, or in a later
// branch where their ancestors part (a widget raised last is drawn last).
bool above(QWidget* a, QWidget* b)
{
    if (holds(b, a))
        return true;
    if (holds(a, b))
        return false;
    std::vector<QWidget*> chainA, chainB;
    for (QWidget* w = a; w; w = w->isWindow() ? nullptr : w->parentWidget())
        chainA.push_back(w);
    for (QWidget* w = b; w; w = w->isWindow() ? nullptr : w->parentWidget())
        chainB.push_back(w);
    // From the window down, to the first ancestors that differ.
    auto ia = chainA.rbegin(), ib = chainB.rbegin();
    while (ia + 1 != chainA.rend() && ib + 1 != chainB.rend() && *(ia + 1) == *(ib + 1)) {
        ++ia;
        ++ib;
    }
    if (ia + 1 == chainA.rend() || ib + 1 == chainB.rend())
        return false;
    const QObjectList& siblings = (*ia)->children();
    return siblings.indexOf(*(ia + 1)) > siblings.indexOf(*(ib + 1));
}

class KeyboardRules;
KeyboardRules* g_rules = nullptr;

class KeyboardRules final : public QObject {
public:
    explicit KeyboardRules(QObject* parent)
        : QObject(parent)
        , m_laterEvent(QEvent::Type(QEvent::registerEventType()))
    {
        connect(qApp, &QApplication::focusChanged, this, &KeyboardRules::focusChanged);
    }

    // Where the kit put a window's keyboard by default, the place whose target that was
    // (none: the topmost place of the window), and the control that had it before it was
    // disabled or hidden.
    struct Default {
        QPointer<QWidget> window, at, lost, place;
    };

    Default* defaultOf(QWidget* window)
    {
        std::erase_if(m_defaults, [](const Default& d) { return !d.window; });
        for (Default& d : m_defaults)
            if (d.window == window)
                return &d;
        return nullptr;
    }
    void forgetDefault(QWidget* window)
    {
        std::erase_if(m_defaults, [window](const Default& d) { return !d.window || d.window == window; });
    }
    void rememberDefault(QWidget* at, QWidget* lost, QWidget* place)
    {
        QWidget* window = at->window();
        Default* d = defaultOf(window);
        if (!d) {
            m_defaults.push_back({ window, nullptr, nullptr, nullptr });
            d = &m_defaults.back();
        }
        d->at = at;
        d->lost = lost != at ? lost : nullptr;
        d->place = place && !place->isWindow() ? place : nullptr;
    }

    // The keyboard of `window` went nowhere with `lost`, which the kit stands in for until its
    // target takes it.
    void rememberNowhere(QWidget* window, QWidget* lost, QWidget* place)
    {
        forgetDefault(window);
        m_defaults.push_back({ window, nullptr, lost, place && !place->isWindow() ? place : nullptr });
    }

    // Gives the keyboard to `target` as the kit's default for its window, the target of
    // `place`; `lost` is the control it stands in for while that cannot take it.
    void placeByDefault(QWidget* target, QWidget* lost = nullptr, QWidget* place = nullptr)
    {
        while (target->focusProxy())
            target = target->focusProxy();
        m_handing = true;
        target->setFocus(Qt::OtherFocusReason);
        m_handing = false;
        rememberDefault(target, lost, place);
        // Qt tells screen readers of the focus it gave before ours: they hear ours again last.
        QPointer<QWidget> told = target;
        QTimer::singleShot(0, this, [told] {
            if (told && told->hasFocus()) {
                QAccessibleEvent focus(told.data(), QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
        });
    }

    // Holds the keyboard on what holds a place while its pages change.
    void park(QWidget* holder)
    {
        m_handing = true;
        holder->setFocus(Qt::OtherFocusReason);
        m_handing = false;
    }

    // Gives the keyboard back to where the user had it, as they had put it there.
    void restore(QWidget* target)
    {
        m_handing = true;
        m_restoring = true;
        target->setFocus(Qt::OtherFocusReason);
        m_restoring = false;
        m_handing = false;
    }

    // A control that became a sign-out (or unlink, or delete) while it held the keyboard:
    // the keyboard goes to its place's target, as no user chose it as that.
    void turnedDestructive(QWidget* w)
    {
        w->setProperty(kReasonProperty, int(Qt::OtherFocusReason));
        QWidget* window = w->window();
        if (window->focusWidget() != w)
            return;
        forgetDefault(window);
        if (QWidget* target = VNKeyboard::targetOf(VNKeyboard::placeOf(w)))
            placeByDefault(target, nullptr, VNKeyboard::placeOf(w));
    }

    // The place takes the keyboard: at `start`, else at its target, else (nothing there takes
    // keys) the place itself holds it, so that no key reaches what it covers.
    void placeIn(QWidget* place, QWidget* start)
    {
        QWidget* target = VNKeyboard::usable(start) && !VNKeyboard::isDestructive(start) ? start : nullptr;
        if (!target)
            target = VNKeyboard::targetOf(place);
        // A page with nothing to take keys leaves it to the place around it (a stack's Back).
        if (!target && !place->isWindow() && !isScope(place))
            target = VNKeyboard::targetOf(VNKeyboard::placeOf(place));
        if (!target && isScope(place))
            target = place;
        if (target)
            placeByDefault(target, nullptr, place);
    }

    // Moves the keyboard inside what the user is on (a list's row to the row taking its
    // place): a default placement stays one.
    void carry(QWidget* to, Qt::FocusReason reason)
    {
        while (to->focusProxy())
            to = to->focusProxy();
        QWidget* window = to->window();
        QWidget* from = window->focusWidget();
        Default* d = defaultOf(window);
        const bool byDefault = d && (!from || d->at == from || isContainer(from));
        QPointer<QWidget> lost = d ? d->lost : nullptr;
        QPointer<QWidget> place = d ? d->place : nullptr;
        m_handing = byDefault;
        to->setFocus(reason);
        m_handing = false;
        if (byDefault)
            rememberDefault(to, lost, place);
    }

    // The hand-back of leave; `byDefault` and `lost` say how `before` had it.
    void handBack(QWidget* before, QWidget* window, bool byDefault, QWidget* lost)
    {
        QWidget* target = nullptr;
        // Never to what only holds others, but to a place that held the keyboard itself (an
        // overlay with nothing to press).
        if (VNKeyboard::usable(before) && givenBackTo(before) && !blockedByDialog(before) && !leaving(before)
            && (!isContainer(before) || isScope(before))
            && VNKeyboard::placeOf(before) == VNKeyboard::topmostPlace(before->window()))
            target = before;
        else
            byDefault = true;
        QWidget* top = target ? target->window() : window ? window->window() : nullptr;
        // A window that went before its dialogs (kept, hidden, as their owner) hands on to the
        // nearest window under it that shows.
        while (top && !top->isVisible())
            top = top->parentWidget() ? top->parentWidget()->window() : nullptr;
        if (!top)
            return;
        if (!target) {
            // The place is gone (a deleted overlay, a closed screen) or covered: the window's
            // own keyboard when it still lies in the topmost place, else that place's target,
            // never the window's first control, which Qt would choose.
            // The control the user had, for which `before` stood in, comes first.
            QWidget* place = VNKeyboard::topmostPlace(top);
            QWidget* own = top->focusWidget();
            if (VNKeyboard::usable(lost) && givenBackTo(lost) && !isContainer(lost)
                && VNKeyboard::placeOf(lost) == place) {
                while (lost->focusProxy())
                    lost = lost->focusProxy();
                target = lost;
                byDefault = false;
                forgetDefault(top);
            } else if (VNKeyboard::usable(own) && givenBackTo(own) && VNKeyboard::placeOf(own) == place
                && !isContainer(own)) {
                target = own;
                byDefault = false;
            } else {
                target = VNKeyboard::targetOf(place);
                // A place with nothing to press (a progress overlay without Cancel) holds the
                // keyboard itself: never the window's target it covers. The control the user
                // had takes it back once it can (a list enabled again).
                if (!target && place != top)
                    target = place;
            }
        }
        // In a window behind another of ours, it is kept for the window's return.
        if (target && byDefault) {
            placeByDefault(target, lost, nullptr);
        } else if (target) {
            restore(target);
        }
        const QWidget* active = QApplication::activeWindow();
        if (active == top || (active && active->isVisible()))
            return;
        top->activateWindow();
        // The desktop may take the activation back while the closing window goes.
        new Reactivation(top);
    }

    // Follows the place where the keyboard rests by default: the control it stood in for,
    // usable again, takes it back; else the place's target, when that changed (rows came).
    void settle(QWidget* window)
    {
        Default* d = defaultOf(window);
        if (!d || blockedByDialog(window))
            return;
        QWidget* focus = window->focusWidget();
        if (focus != d->at.data() && focus && !isContainer(focus)) {
            forgetDefault(window);
            return;
        }
        QWidget* top = VNKeyboard::topmostPlace(window);
        // The place the default was the target of, while it still shows in the topmost one
        // (a page of a stack, a song's page over its list), else the topmost place.
        QWidget* place = d->place;
        if (!place || !place->isVisible() || leaving(place) || VNKeyboard::placeOf(place) != top)
            place = top;
        QWidget* want = nullptr;
        QWidget* lost = d->lost;
        if (VNKeyboard::usable(lost) && VNKeyboard::placeOf(lost) == top) {
            if (givenBackTo(lost)) {
                // The user's own control back: from here on the keyboard rests where they left it.
                while (lost->focusProxy())
                    lost = lost->focusProxy();
                restore(lost);
                forgetDefault(window);
                return;
            }
            // Enabled again as a sign-out (a sign-in that went through): not the user's.
            lost = nullptr;
        }
        want = VNKeyboard::targetOf(place);
        if (!want)
            return;
        while (want->focusProxy())
            want = want->focusProxy();
        if (want != focus)
            placeByDefault(want, lost, place);
    }

    // Something the keyboard's place depends on changed: the kit looks again once what is
    // waiting now is through (the timers due now, then the events posted meanwhile).
    void scheduleSettle()
    {
        ++m_changes;
        lookAgain();
    }
    void lookAgain()
    {
        if (m_settleScheduled || !QCoreApplication::instance())
            return;
        m_settleScheduled = true;
        afterWaiting([this] {
            m_settleScheduled = false;
            settleAll();
#ifdef TESSARO2_KEYBOARD_CHECKS
            check();
#endif
        });
    }
    // Runs `then` once what is waiting now is through: the timers due now, then the events
    // posted meanwhile, before any posted later.
    void afterWaiting(std::function<void()> then)
    {
        QTimer::singleShot(0, this, [this, then = std::move(then)]() mutable {
            QCoreApplication::postEvent(this, new Later(m_laterEvent, std::move(then)), Qt::LowEventPriority);
        });
    }
    class Later final : public QEvent {
    public:
        Later(QEvent::Type type, std::function<void()> then)
            : QEvent(type)
            , run(std::move(then))
        {
        }
        std::function<void()> run;
    };

    void settleAll()
    {
        std::vector<QPointer<QWidget>> windows;
        for (const Default& d : m_defaults)
            windows.emplace_back(d.window);
        for (const QPointer<QWidget>& window : windows)
            if (window && window->isVisible())
                settle(window);
    }

    // Lets what the application was given run to its end for a check asked now: the timers due,
    // the events posted and what those set going, until the kit has nothing left to look at
    // (bounded: something that changes at every turn never ends).
    void finishWork()
    {
        for (int round = 0; round < 50; ++round) {
            const unsigned long changes = m_changes;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (round >= 2 && !m_settleScheduled && changes == m_changes)
                break;
        }
    }

    bool event(QEvent* event) override
    {
        if (event->type() != m_laterEvent)
            return QObject::event(event);
        static_cast<Later*>(event)->run();
        return true;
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
            // A scroll area only holds what it shows; its controls take the keyboard, and it
            // scrolls to the one that has it. As a stop of its own it would draw no focus.
            if (auto* area = qobject_cast<QScrollArea*>(watched); area && !qobject_cast<VNTableView*>(area))
                area->setFocusPolicy(Qt::NoFocus);
            return false;
        case QEvent::WindowBlocked:
        case QEvent::WindowUnblocked:
            if (watched->isWindowType())
                watched->setProperty(kBlockedProperty, event->type() == QEvent::WindowBlocked);
            scheduleSettle();
            return false;
        case QEvent::WindowActivate:
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow()) {
                // The desktop gave the keyboard to a window behind a dialog (a click on it, or
                // the keyboard handed back to it): the dialog is the one that answers keys.
                if (blockedByDialog(window))
                    askForDialog();
                else
                    activated(window);
                scheduleSettle();
            }
            return false;
        case QEvent::WindowDeactivate:
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow())
                leftBehind(window);
            scheduleSettle();
            return false;
        case QEvent::EnabledChange:
        case QEvent::Hide:
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && !widget->isWindow())
                goneBehind(widget);
            scheduleSettle();
            return false;
        case QEvent::Show:
            if (auto* list = qobject_cast<QAbstractItemView*>(watched))
                watchRows(list);
            scheduleSettle();
            return false;
        case QEvent::FocusOut:
            // Qt hands the keyboard of a control disabled or hidden on along the Tab order, as a
            // Tab: the control it lands on was not the user's choice.
            if (auto* widget = qobject_cast<QWidget*>(watched))
                m_handedOnFrom = widget->isEnabled() && widget->isVisible() ? nullptr : widget->window();
            scheduleSettle();
            return false;
        case QEvent::ParentChange:
        case QEvent::ZOrderChange:
            scheduleSettle();
            return false;
        case QEvent::FocusIn:
            if (auto* widget = qobject_cast<QWidget*>(watched))
                focusIn(widget, static_cast<QFocusEvent*>(event)->reason());
            scheduleSettle();
            return false;
        case QEvent::ContextMenu:
            // The Menu key (or Shift+F10) on the control with the keyboard: a key the user gave
            // the place, whoever answers it.
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->hasFocus()
                && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard)
                forgetDefault(widget->window());
            return false;
        case QEvent::MouseButtonPress:
            // The user chose where to act: what the kit placed by default is theirs now.
            if (auto* widget = qobject_cast<QWidget*>(watched))
                forgetDefault(widget->window());
            return false;
        case QEvent::Shortcut:
            if (shortcutBehindDialog(watched))
                return true;
            shortcutActs(watched);
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (auto* widget = qobject_cast<QWidget*>(watched)) {
                auto* key = static_cast<QKeyEvent*>(event);
                // A key the control with the keyboard is handed (typed in a field, an arrow on
                // the timeline) makes it the user's: nothing arriving later takes it. A key a
                // shortcut takes (Space to stop) never reaches it.
                if (event->type() == QEvent::KeyPress && widget->hasFocus() && !isModifier(key->key()))
                    forgetDefault(widget->window());
                return this->key(widget, key) || downIntoList(widget, key) || tabInScope(widget, key);
            }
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

    // Tab and Shift+Tab in a place go round its controls (Qt's walk would go on to what the
    // place covers, or stop on a widget that only holds others).
    bool tabInScope(QWidget* widget, QKeyEvent* key)
    {
        const bool backtab
            = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if ((key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
            || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) || !widget->hasFocus() || typesTab(widget))
            return false;
        QWidget* scope = scopeOf(widget);
        if (!scope || !scope->isVisible())
            return false;
        if (key->type() == QEvent::ShortcutOverride)
            return false;
        key->accept();
        if (key->type() == QEvent::KeyPress)
            if (QWidget* next = tabStop(widget, !backtab, scope))
                next->setFocus(backtab ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }

    // Remembers how a control got the keyboard (a destructive one must have been chosen),
    // shows it, and passes over what Tab would stop on though it draws no focus and takes no
    // key.
    void focusIn(QWidget* widget, Qt::FocusReason reason)
    {
        if (m_handedOnFrom && m_handedOnFrom == widget->window())
            reason = Qt::OtherFocusReason;
        bringIntoSight(widget, reason);
        if (reason != Qt::ActiveWindowFocusReason && !m_restoring)
            widget->setProperty(kReasonProperty, m_handing ? int(Qt::OtherFocusReason) : int(reason));
        // Moved by the user: where the kit had put it by default is theirs now.
        if (!m_handing
            && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason
                || reason == Qt::ShortcutFocusReason))
            forgetDefault(widget->window());
        if ((reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) || !isContainer(widget)
            || widget->isWindow() || isScope(widget))
            return;
        QPointer<QWidget> passed = widget;
        QMetaObject::invokeMethod(
            this,
            [passed, next = reason == Qt::TabFocusReason] {
                if (!passed || !passed->hasFocus())
                    return;
                QWidget* scope = scopeOf(passed);
                if (QWidget* stop = tabStop(passed, next, scope && scope->isVisible() ? scope : nullptr))
                    stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            },
            Qt::QueuedConnection);
    }

    // Every scroll area around the control that takes the keyboard scrolls as little as it
    // must to show it whole (with room for what labels it), the innermost first: Qt does so
    // for Tab only, and a control handed the keyboard otherwise (a fader by a screen, a row
    // by the kit) would lie out of sight. A click gives it to what is under the pointer
    // already, and a window's return to where the user left it: they scroll nothing, so a
    // drag never jumps under a press.
    static void bringIntoSight(QWidget* control, Qt::FocusReason reason)
    {
        if (reason == Qt::MouseFocusReason || reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            return;
        constexpr int kMargin = 8;
        for (QWidget* holder = control->parentWidget(); holder;
             holder = holder->isWindow() ? nullptr : holder->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(holder);
                area && area->widget() && area->widget()->isAncestorOf(control))
                area->ensureWidgetVisible(control, kMargin, kMargin);
    }

    // A Qt list's rows come through its model, after it showed: the kit looks again then.
    void watchRows(QAbstractItemView* list)
    {
        QAbstractItemModel* model = list->model();
        if (!model || list->property(kWatchedModelProperty).value<QObject*>() == model)
            return;
        list->setProperty(kWatchedModelProperty, QVariant::fromValue<QObject*>(model));
        connect(model, &QAbstractItemModel::rowsInserted, this, &KeyboardRules::scheduleSettle);
        connect(model, &QAbstractItemModel::modelReset, this, &KeyboardRules::scheduleSettle);
        connect(model, &QAbstractItemModel::layoutChanged, this, &KeyboardRules::scheduleSettle);
    }

    // A key bound to the control holding the keyboard, or to what holds it (the timeline's
    // arrows, Delete, Ctrl+T), acts on that place as a key handed to the control does: the
    // place is the user's from here on. A key of the whole window or application (Space to
    // play and stop, Ctrl+S) acts on no place, and leaves where the keyboard rests as it was.
    void shortcutActs(QObject* owner)
    {
        QWidget* focus = QApplication::focusWidget();
        if (!focus)
            return;
        Qt::ShortcutContext context = Qt::WindowShortcut;
        std::vector<QWidget*> widgets;
        if (auto* action = qobject_cast<QAction*>(owner)) {
            context = action->shortcutContext();
            for (QObject* object : action->associatedObjects())
                if (auto* w = qobject_cast<QWidget*>(object))
                    widgets.push_back(w);
        } else if (auto* shortcut = qobject_cast<QShortcut*>(owner)) {
            context = shortcut->context();
            if (auto* w = qobject_cast<QWidget*>(shortcut->parent()))
                widgets.push_back(w);
        }
        if (context != Qt::WidgetShortcut && context != Qt::WidgetWithChildrenShortcut)
            return;
        for (QWidget* w : widgets)
            if (context == Qt::WidgetShortcut ? w == focus : holds(w, focus)) {
                forgetDefault(focus->window());
                return;
            }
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
        m_handedOnFrom = nullptr;
        scheduleSettle();
        // Moved by someone else than the kit (the user, a screen) onto a control: where the
        // kit had put it by default is no longer where it rests. Qt handing on the keyboard of
        // a control disabled or hidden is no such move: the kit takes it over below.
        const bool handedOnByQt
            = old && now && old->window() == now->window() && !(old->isEnabled() && old->isVisible());
        if (now && !m_handing && !isContainer(now) && !handedOnByQt)
            if (Default* d = defaultOf(now->window()); d && d->at != now)
                forgetDefault(now->window());
        if (!old || m_handing)
            return;
        // The control the keyboard's next place stands in for: the one the user had, also
        // through a chain of stand-ins each disabled in turn (a deleted one is none: it
        // leaves its pointer empty).
        Default* d = defaultOf(old->window());
        QPointer<QWidget> lost = d && d->at == old && d->lost ? d->lost.data() : old;
        if (!now) {
            // Nowhere (its control deleted or disabled with what holds it, or a program let go
            // of it): once the event is through, the target takes it, unless something else
            // did meanwhile.
            QPointer<QWidget> window = old->window();
            QPointer<QWidget> scope = scopeOf(old);
            // Meanwhile the kit keeps the control it stands in for: a place that opens before the
            // target takes the keyboard (the import's progress as the download's Cancel goes)
            // gives it back there.
            if (lost && window == QApplication::activeWindow() && (!old->isEnabled() || !old->isVisible()))
                rememberNowhere(window, lost, scope);
            QTimer::singleShot(0, this, [this, window, scope, lost] {
                if (!window || QApplication::focusWidget() || QApplication::activeWindow() != window
                    || QApplication::activePopupWidget() || blockedByDialog(window))
                    return;
                handTo(scope && scope->isVisible() && !leaving(scope) && holds(window, scope)
                        ? scope.data()
                        : VNKeyboard::topmostPlace(window),
                    nullptr, lost);
            });
            return;
        }
        if (now->window() != old->window() || (old->isEnabled() && old->isVisible()))
            return;
        QWidget* scope = scopeOf(old);
        handTo(scope && scope->isVisible() && !leaving(scope) ? scope : VNKeyboard::topmostPlace(now->window()), now,
            lost);
    }

    // Gives the place's keyboard to its target (the place itself when nothing there takes
    // keys), from `from`, which Qt chose.
    void handTo(QWidget* place, QWidget* from, QWidget* lost)
    {
        QWidget* target = VNKeyboard::targetOf(place);
        // Nothing there takes keys: a scope holds the keyboard itself, a window none.
        if (!target && (place->isWindow() || leaving(place)))
            return;
        if (!target)
            target = place;
        if (target == from || (from && target->focusProxy() == from)) {
            rememberDefault(from, lost, place);
            return;
        }
        placeByDefault(target, lost, place);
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
        if (focus && VNKeyboard::usable(focus) && givenBackTo(focus))
            return;
        if (focus)
            scope = scopeOf(focus);
        handTo(scope && scope->isVisible() && !leaving(scope) && holds(window, scope)
                ? scope.data()
                : VNKeyboard::topmostPlace(window),
            nullptr, nullptr);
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
                QPointer<QWidget> lost = left.focus;
                QTimer::singleShot(0, this, [this, behind, scope, lost] {
                    if (!behind || behind->isActiveWindow())
                        return;
                    QWidget* place = scope && scope->isVisible() ? scope.data() : behind.data();
                    if (QWidget* target = VNKeyboard::targetOf(place)) {
                        placeByDefault(target, lost, place); // kept for the window's return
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

#ifdef TESSARO2_KEYBOARD_CHECKS
    static QString describe(QWidget* w)
    {
        if (!w)
            return QStringLiteral("nothing");
        QString said = QString::fromLatin1(w->metaObject()->className());
        const QString name = nameOf(w);
        if (!name.isEmpty())
            said += QStringLiteral(" \"%1\"").arg(name);
        if (!w->objectName().isEmpty())
            said += QStringLiteral(" (%1)").arg(w->objectName());
        for (QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
            if (VNViewController* screen = VNViewController::controllerOfView(p)) {
                said += QStringLiteral(" in %1").arg(QString::fromLatin1(screen->metaObject()->className()));
                break;
            }
        return said;
    }

    // What the user finds of the keyboard in the active window: what is wrong with it (empty
    // when nothing is), and the window and control that were looked at.
    struct Look {
        QString problem;
        QPointer<QWidget> window, focus;
        // The same breach of the same control: one reported once stays reported while it stands.
        bool sameAs(const Look& other) const
        {
            return !problem.isEmpty() && problem == other.problem && window == other.window && focus == other.focus;
        }
    };

    Look look()
    {
        Look seen;
        QWidget* window = QApplication::activeWindow();
        // Keys reach no control of a window held behind a dialog or a form: the dialog is
        // asked for, and its keyboard is checked once it has the keyboard.
        if (!window || !window->isVisible() || QApplication::activePopupWidget() || blockedByDialog(window)
            || VNInputShield::coversWindow(window))
            return seen;
        QWidget* top = VNKeyboard::topmostPlace(window);
        QWidget* focus = window->focusWidget();
        QString problem;
        if (!focus) {
            if (top != window)
                problem = QStringLiteral("the keyboard is on no control while %1 covers the window").arg(describe(top));
        } else if (!focus->isVisible()) {
            problem = QStringLiteral("the keyboard is on %1, which is hidden").arg(describe(focus));
        } else if (!focus->isEnabled()) {
            problem = QStringLiteral("the keyboard is on %1, which is disabled").arg(describe(focus));
        } else if (VNKeyboard::placeOf(focus) != top || leaving(focus)) {
            problem = QStringLiteral("the keyboard is on %1, under %2").arg(describe(focus), describe(top));
        } else if (nameOf(focus).isEmpty()) {
            problem = QStringLiteral("the keyboard is on %1, which has no name").arg(describe(focus));
        } else if (isContainer(focus) && focus != top) {
            problem = QStringLiteral("the keyboard is on %1, which only holds others").arg(describe(focus));
        } else if (VNKeyboard::isDestructive(focus)) {
            if (!chosenByUser(focus))
                problem = QStringLiteral("the keyboard landed by default on %1, which signs out, unlinks or deletes")
                              .arg(describe(focus));
        }
        seen.window = window;
        seen.focus = focus;
        if (!problem.isEmpty())
            seen.problem = QStringLiteral("in the window \"%1\": %2").arg(window->windowTitle(), problem);
        return seen;
    }

    void report(const Look& breach)
    {
        m_reported = breach;
        m_suspected = {};
        const QByteArray text = breach.problem.toUtf8();
        if (tessaro2KeyboardBreach)
            tessaro2KeyboardBreach(text.constData());
        else
            std::fprintf(stderr, "keyboard rule broken: %s\n", text.constData());
    }

    // The rule, looked at whenever the application has handled what it was given. A state on
    // its way to another (a hand-over a timer or posted event still makes) is none the user
    // finds: a breach is one seen again once what was waiting is through, with nothing changed
    // in between, or one that stays while other things keep changing (a playing timeline, a
    // meter, an animation), for longer than any hand-over takes.
    void check()
    {
        const Look now = look();
        if (now.problem.isEmpty()) {
            m_reported = {};
            m_suspected = {};
            return;
        }
        if (now.sameAs(m_reported))
            return;
        const auto clock = std::chrono::steady_clock::now();
        if (!now.sameAs(m_suspected)) {
            m_suspected = now;
            m_suspectedAt = m_changes;
            m_suspectedSince = clock;
            lookAgain();
            return;
        }
        if (m_changes != m_suspectedAt && clock - m_suspectedSince < kStays) {
            // Looked at again a little later, not at every turn of the loop while things change.
            m_suspectedAt = m_changes;
            if (!m_lookLaterScheduled) {
                m_lookLaterScheduled = true;
                QTimer::singleShot(kLookLater, this, [this] {
                    m_lookLaterScheduled = false;
                    lookAgain();
                });
            }
            return;
        }
        report(now);
    }

public:
    // The check a test or the window scenarios' driver asks for, once what the application
    // was given is through, however long the machine took to get there: the kit settles each
    // window, looks, lets what that set going finish, and looks again; a breach that stays is
    // reported, unless it was reported already as it stands. Answers the breach found.
    QString checkAsked()
    {
        finishWork();
        Look first = lookSettled();
        for (int again = 0; !first.problem.isEmpty() && again < 10; ++again) {
            finishWork();
            Look second = lookSettled();
            if (second.sameAs(first)) {
                if (!second.sameAs(m_reported))
                    report(second);
                return second.problem;
            }
            first = second;
        }
        if (first.problem.isEmpty()) {
            m_reported = {};
            m_suspected = {};
        }
        return first.problem;
    }

    Look lookSettled()
    {
        settleAll();
        return look();
    }

    // The same asked from outside the process (the scenarios' driver sends SIGUSR1), without
    // handling events inside the handler of another: each look comes as an event posted once
    // what is waiting then is through. The answer is a line in the log, after any breach.
    void askedFromOutside()
    {
        ++m_asked;
        askedStep(Look {}, 0);
    }
    void askedStep(Look before, int step)
    {
        afterWaiting([this, before, step] {
            const Look now = lookSettled();
            if (step > 0 && now.sameAs(before)) {
                if (!now.sameAs(m_reported))
                    report(now);
            } else if (!now.problem.isEmpty() && step < 10) {
                askedStep(now, step + 1);
                return;
            } else if (now.problem.isEmpty()) {
                m_reported = {};
                m_suspected = {};
            }
            std::fprintf(stderr, "keyboard checked %lu by %ld\n", m_asked, long(::getpid()));
            std::fflush(stderr);
        });
    }

private:
    static constexpr std::chrono::milliseconds kStays { 500 };
    static constexpr std::chrono::milliseconds kLookLater { 25 };
    Look m_reported;
    Look m_suspected;
    unsigned long m_suspectedAt = 0;
    std::chrono::steady_clock::time_point m_suspectedSince;
    bool m_lookLaterScheduled = false;
    unsigned long m_asked = 0;
#endif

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

    // The Return a text field acted on, while it goes up to what holds the field.
    const QKeyEvent* m_fieldReturn = nullptr;
    QPointer<QLineEdit> m_returnField;
    // Set while the kit moves the keyboard itself.
    bool m_handing = false;
    // The window in which Qt hands on the keyboard of a control that went, until it has.
    QPointer<QWidget> m_handedOnFrom;
    // Giving the keyboard back where the user had it: how they put it there stays.
    bool m_restoring = false;
    // Each window behind another, with what had its keyboard and the scope that held it.
    struct Behind {
        QPointer<QWidget> window, focus, scope;
    };
    std::vector<Behind> m_behind;
    std::vector<Default> m_defaults;
    const QEvent::Type m_laterEvent;
    bool m_settleScheduled = false;
    // Counts the changes the keyboard's place depends on.
    unsigned long m_changes = 0;
};

// What escapeCloses installs: the region's Escape, before anything else hears it.
class EscapeCloses final : public QObject {
public:
    EscapeCloses(QWidget* region, std::function<void()> close)
        : QObject(region)
        , m_region(region)
        , m_close(std::move(close))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || !widget
            || (widget != m_region && !m_region->isAncestorOf(widget)))
            return false;
        event->accept();
        if (event->type() == QEvent::KeyPress)
            m_close();
        return true;
    }

private:
    QWidget* m_region;
    std::function<void()> m_close;
};

#ifdef TESSARO2_KEYBOARD_CHECKS
// The window scenarios' driver asks for a check with SIGUSR1 before each key it sends: the
// handler only writes into a pipe, and the main thread answers in the log.
int g_askPipe[2] = { -1, -1 };

void onAsked(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_askPipe[1], &byte, 1);
    errno = saved;
}

void askedBySignal(KeyboardRules* kit)
{
    if (g_askPipe[0] < 0 && ::pipe2(g_askPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_askPipe[0], QSocketNotifier::Read, kit);
    QObject::connect(notifier, &QSocketNotifier::activated, kit, [kit] {
        char byte = 0;
        while (::read(g_askPipe[0], &byte, 1) == 1)
            kit->askedFromOutside();
    });
    struct sigaction action { };
    action.sa_handler = onAsked;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    std::fprintf(stderr, "keyboard checks answer SIGUSR1 in %ld\n", long(::getpid()));
    std::fflush(stderr);
}
#endif

KeyboardRules* rules()
{
    VNKeyboard::install();
    return g_rules;
}

} // namespace

void VNKeyboard::install()
{
    static QPointer<KeyboardRules> installed;
    if (installed || !QCoreApplication::instance())
        return;
    // The names the kit goes by are those screen readers hear.
    VNAccessibility::install();
    installed = new KeyboardRules(QCoreApplication::instance());
    g_rules = installed;
    QObject::connect(installed, &QObject::destroyed, [] { g_rules = nullptr; });
    QCoreApplication::instance()->installEventFilter(installed);
#ifdef TESSARO2_KEYBOARD_CHECKS
    askedBySignal(installed);
#endif
}

bool VNKeyboard::usable(const QWidget* w) { return w && w->isVisible() && w->isEnabled() && !leaving(w); }

void VNKeyboard::setDestructive(QWidget* w, bool destructive)
{
    if (!w || isDestructive(w) == destructive)
        return;
    w->setProperty(kDestructiveProperty, destructive);
    if (KeyboardRules* kit = destructive ? rules() : nullptr)
        kit->turnedDestructive(w);
}

bool VNKeyboard::isDestructive(const QWidget* w) { return w && w->property(kDestructiveProperty).toBool(); }

void VNKeyboard::escapeCloses(QWidget* region, std::function<void()> close)
{
    if (region && close)
        new EscapeCloses(region, std::move(close));
}

void VNKeyboard::showPage(QStackedLayout* pages, QWidget* page, QWidget* region)
{
    KeyboardRules* kit = rules();
    QWidget* holder = pages ? pages->parentWidget() : nullptr;
    if (!holder || !page || !kit)
        return;
    if (!region)
        region = holder;
    QWidget* focus = QApplication::focusWidget();
    const bool park = focus && focus != holder && holds(region, focus) && !holds(page, focus);
    if (park)
        kit->park(holder);
    if (pages->indexOf(page) < 0)
        pages->addWidget(page);
    pages->setCurrentWidget(page);
    if (!park)
        return;
    QPointer<QWidget> parked = holder;
    QPointer<QWidget> shown = page;
    QTimer::singleShot(0, kit, [kit, parked, shown] {
        if (parked && shown && shown->isVisible() && QApplication::focusWidget() == parked.data())
            kit->placeIn(shown, nullptr);
    });
}

void VNKeyboard::showPage(QStackedWidget* pages, QWidget* page, QWidget* region)
{
    if (pages)
        showPage(qobject_cast<QStackedLayout*>(pages->layout()), page, region);
}

void VNKeyboard::makeScope(QWidget* w)
{
    if (!w || isScope(w))
        return;
    w->setProperty(kScopeProperty, true);
    std::erase_if(scopes(), [](const QPointer<QWidget>& s) { return !s; });
    scopes().emplace_back(w);
}

QWidget* VNKeyboard::placeOf(QWidget* w)
{
    if (!w)
        return nullptr;
    QWidget* scope = scopeOf(w);
    return scope && scope->isVisible() ? scope : w->window();
}

QWidget* VNKeyboard::topmostPlace(QWidget* window)
{
    if (!window)
        return nullptr;
    window = window->window();
    QWidget* top = nullptr;
    for (const QPointer<QWidget>& scope : scopes())
        if (scope && scope->window() == window && scope->isVisible() && !leaving(scope) && (!top || above(scope, top)))
            top = scope;
    return top ? top : window;
}

void VNKeyboard::setTargetOf(QWidget* place, std::function<QWidget*()> target)
{
    if (!place)
        return;
    if (NamedTarget* named = namedTargetOf(place))
        named->setTarget(std::move(target));
    else
        new NamedTarget(place, std::move(target));
}

QWidget* VNKeyboard::targetOf(QWidget* place)
{
    if (!place)
        return nullptr;
    QWidget* target = nullptr;
    if (NamedTarget* named = namedTargetOf(place))
        target = named->target();
    else if (VNViewController* screen = screenAt(place))
        target = screen->keyboardTarget();
    // One that cannot take it now (a Sign In disabled while it waits) leaves the choice to
    // the kit's rule, and so does one the keyboard must never land on by itself.
    if (!usable(target) || isDestructive(target))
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
    if (!view->isWindow() && !isScope(view) && isNamedKeyView(view) && usable(view))
        return view;
    if (QWidget* field = firstField(view))
        return field;
    // A list still without rows among them: it holds the keyboard under its name until they
    // come.
    return firstInTabOrder(view, [](QWidget* w) { return isControl(w) && !VNKeyboard::isDestructive(w); });
}

VNKeyboardScope::VNKeyboardScope(QWidget* parent)
    : QWidget(parent)
{
    VNKeyboard::makeScope(this);
}

bool VNKeyboardScope::focusNextPrevChild(bool next)
{
    QWidget* from = QApplication::focusWidget();
    if (!from || (from != this && !isAncestorOf(from)))
        from = this;
    if (QWidget* w = tabStop(from, next, this))
        w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // No other control: the keyboard stays where it is, unless Qt asks because the control
    // that has it went (hidden, disabled): then the kit gives it to the place's target.
    else if (from != this && !VNKeyboard::usable(from))
        from->clearFocus();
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
    KeyboardRules* kit = rules();
    if (!list || !list->isVisible() || !kit)
        return;
    QWidget* window = list->window();
    QWidget* scope = scopeOf(list);
    QWidget* focus = window->focusWidget();
    const bool onHolder = focus ? focus == list || focus == list->viewport() || focus == list->widget()
            || (scope && holds(focus, list) && holds(scope, focus))
                                : scope && window->isActiveWindow();
    if (onHolder) {
        if (QWidget* row = list->firstFocusableRow())
            kit->carry(row, Qt::OtherFocusReason);
        return;
    }
    kit->settle(window);
}

void VNKeyboard::carry(QWidget* to, Qt::FocusReason reason)
{
    if (KeyboardRules* kit = rules(); kit && to)
        kit->carry(to, reason);
}

QString VNKeyboard::checkNow()
{
    KeyboardRules* kit = rules();
    if (!kit)
        return {};
#ifdef TESSARO2_KEYBOARD_CHECKS
    return kit->checkAsked();
#else
    kit->finishWork();
    kit->settleAll();
    return {};
#endif
}

void VNKeyboard::enter(QWidget* place, QWidget* start, QWidget* before)
{
    KeyboardRules* kit = rules();
    if (!place || !kit)
        return;
    // Where the keyboard was: for a place in a window, that window's own keyboard (also while
    // another window has the application's, a form the work was started from); for a window
    // of its own, the application's, else (another program has it) that of the window it
    // shows over.
    if (!before)
        before = place->isWindow() ? QApplication::focusWidget() : place->window()->focusWidget();
    if (!before && place->isWindow() && place->parentWidget())
        before = place->parentWidget()->window()->focusWidget();
    if (before && holds(place, before))
        before = nullptr;
    Entry* entry = entryOf(place);
    // Entered again while it shows (moved to the front): where the keyboard was stays as it
    // was the first time.
    if (entry && !before && !place->property(kLeftProperty).toBool()) {
        kit->placeIn(place, start);
        return;
    }
    if (!entry)
        entry = new Entry(place);
    entry->before = before;
    entry->beforeByDefault = false;
    entry->lost = nullptr;
    QWidget* from = before  ? before->window()
        : place->isWindow() ? (place->parentWidget() ? place->parentWidget()->window() : nullptr)
                            : place->window();
    // The kit's own choice, or the keyboard nowhere while the kit stands in for the control
    // the user had: the hand-back keeps that control.
    if (KeyboardRules::Default* d = from ? kit->defaultOf(from) : nullptr; d && d->at == before) {
        entry->beforeByDefault = true;
        entry->lost = d->lost;
    }
    place->setProperty(kLeftProperty, false);
    kit->placeIn(place, start);
}

void VNKeyboard::leave(QWidget* place, QWidget* window)
{
    KeyboardRules* kit = rules();
    if (!place || !kit)
        return;
    Entry* entry = entryOf(place);
    // Left already (a popover fading out, then gone).
    if (!entry && place->property(kLeftProperty).toBool())
        return;
    QPointer<QWidget> before, lost;
    bool byDefault = false;
    if (entry) {
        before = entry->before;
        lost = entry->lost;
        byDefault = entry->beforeByDefault;
        delete entry;
    }
    place->setProperty(kLeftProperty, true);
    QWidget* back = window ? window : place->parentWidget();
    QWidget* focus = QApplication::focusWidget();
    if (place->isWindow()) {
        // A window of its own, hidden: the keyboard goes back when the user was in it (or in
        // no window of ours), never taken from another window the user is in.
        const QWidget* active = QApplication::activeWindow();
        if (!active || active == place || !active->isVisible() || (focus && holds(place, focus)))
            kit->handBack(before, back, byDefault, lost);
        return;
    }
    QWidget* kept = place->window()->focusWidget();
    bool had = false;
    if (focus && holds(place, focus)) {
        // Cleared first: hidden with the keyboard, the place would hand it on as a Tab does.
        focus->clearFocus();
        had = true;
    } else if (focus && focus->window() == place->window() && holds(focus, place) && isContainer(focus)) {
        // Parked on what holds the place (a navigation stack's pages while they change).
        had = true;
    } else if (kept && holds(place, kept)) {
        // Another window or program has the keyboard: the window's own goes back, for its
        // return.
        kept->clearFocus();
        had = true;
    } else {
        had = !focus && !kept;
    }
    if (had)
        kit->handBack(before, back, byDefault, lost);
}
