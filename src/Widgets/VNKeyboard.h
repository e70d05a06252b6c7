#pragma once

// The keyboard's rules for every window of the application, kept by the widget kit so
// that no screen has to remember them:
// - No push button becomes a dialog's default by having had the keyboard. Return presses
//   the button (of any kind, a check box too) the user moved the keyboard onto, else the
//   one button its dialog declares the default (setDefault), else nothing.
// - Return in a text field that acts on it (its returnPressed is connected) does that and
//   goes no further: not to a default button, not to the dialog around it.
// - While a modal dialog shows, the windows behind it answer no key: Qt gives them none,
//   and the kit stops the shortcuts Qt would still fire there (those of a widget and its
//   children, Escape closing the screen behind an alert). A window behind the dialog that
//   the desktop activates has the desktop asked for the dialog, whose keys they are
//   (Escape closes an alert alone).
// - The keyboard is kept in places: a window, and a keyboard scope shown in it (a popover's
//   overlay, a sliding panel's cover, a progress overlay, a presented screen). The topmost
//   place shown in a window is the one the user works in; the keyboard rests there only.
// - Every presenter takes the keyboard with enter() as its place opens and gives it back
//   with leave() as it closes: back to where it was, or, when that is gone or covered, to
//   the keyboard target of the topmost place still shown in that window.
// - A place starts on a named control that acts on keys (firstControl): its first usable
//   row, else its first field, else its first button; never a container, never a control
//   that signs out, unlinks or deletes (setDestructive). A list with no rows holds the
//   keyboard itself, under its name.
// - Where the kit puts the keyboard by default it follows the place: rows that arrive after
//   the screen showed, or a control disabled for a while and enabled again that had the
//   keyboard, take it back while the user has not moved it (or clicked, or typed) since.
// - Every window and every keyboard scope has a keyboard target (targetOf): the control its
//   keyboard goes to when it has nothing better, which a window or scope names itself
//   (setTargetOf), else the screen shown in it names (VNViewController::keyboardTarget).
// - The control that holds the keyboard and is disabled, hidden or deleted hands it to the
//   keyboard target of its place, never to the next control in Tab order (Qt's own way),
//   which the user did not move to: a Play disabled as it starts leaves no Record to take
//   the next Return. A window that comes back to the front without a usable control to give
//   its keyboard to (it went while the window was behind) gives it to its target.
// - Tab and Shift+Tab go round the controls of the place they start in and never reach what
//   it covers; they pass over what draws no focus and takes no key (a widget that only holds
//   others).
// - A key the user gives the place holding the keyboard makes it the user's, as a click
//   does: one handed to the control with the keyboard, or a shortcut bound to it or to what
//   holds it (the timeline's arrows, Delete, Ctrl+T), or the Menu key (and Shift+F10,
//   VNContextMenuKey) on it. A key of the whole window (Space to play and stop) acts on no
//   place and changes nothing of this.
// In the test builds the kit also checks that the control holding the keyboard in the
// active window is shown, enabled, named, no container, in the topmost place of its window,
// and not a destructive control the keyboard landed on by default: whenever the application
// has handled what it was given (a breach seen again with nothing changed in between, or
// staying while other things change), and at once when asked (checkNow; SIGUSR1 from the
// window scenarios' driver, answered with "keyboard checked N" in the log). A breach goes to
// tessaro2KeyboardBreach (the tests make it a failure) or to the log ("keyboard rule
// broken: ..."), where the window scenarios look for it; each is reported once while it
// stands, and again for another control or window.
// Install once, on the main thread, once the QApplication exists; installing again does
// nothing. Main thread only.

#include <QWidget>

class QStackedLayout;
class QStackedWidget;

#include <functional>

class VNKeyboard {
public:
    static void install();

    // The two calls of every presenter. enter: `place` (a window, a scope, a page) shows and
    // takes the keyboard, at `start` when it can take it, else at the place's target;
    // where the keyboard was (`before`, when the presenter had to move it already, else
    // where it is now) is kept for the hand-back. leave: `place` goes (call it before hiding
    // a place inside a window, once a window of its own is hidden): when the keyboard was in
    // it (or nowhere, or on what holds it), it goes back to where it was at enter, else to
    // the target of the topmost place still shown in the window of `window` (by default the
    // widget the place was shown over), else to that window's target.
    static void enter(QWidget* place, QWidget* start = nullptr, QWidget* before = nullptr);
    static void leave(QWidget* place, QWidget* window = nullptr);
    // Shows `page` of a stack of pages (a navigation stack, a list and its song's page),
    // adding it when it is not one yet. When the keyboard is in `region` (by default what
    // holds the pages) and not in the page coming, it waits on what holds the pages while they
    // change, for the enter() or leave() that follows: Qt would hand it to the next control of
    // the page coming and run that control's focus handling first. When nothing follows, the
    // page's target takes it once the event is through.
    static void showPage(QStackedLayout* pages, QWidget* page, QWidget* region = nullptr);
    static void showPage(QStackedWidget* pages, QWidget* page, QWidget* region = nullptr);
    // Makes w a place of its own while it shows (a keyboard scope): it covers what lies
    // beneath it, Tab goes round its controls, and the keyboard rests only there.
    static void makeScope(QWidget* w);
    // Escape anywhere in `region` (a tool window, a sliding panel) calls `close`, looked at
    // before any widget's keys and any shortcut on Escape around it (a popover's, the
    // owner's, which Qt keeps working in a tool window). For as long as `region` lives.
    static void escapeCloses(QWidget* region, std::function<void()> close);

    // Where w's keyboard is kept: the nearest keyboard scope that holds w and shows, else w's
    // window.
    static QWidget* placeOf(QWidget* w);
    // The topmost place shown in `window`: of the keyboard scopes shown there and not on their
    // way out, the one drawn over the others (inside another, or in a later branch where
    // their ancestors part), else the window.
    static QWidget* topmostPlace(QWidget* window);
    // Names the keyboard target of a place (a window or a keyboard scope), asked each time it
    // is needed; it replaces the screen's own, and goes with the place.
    static void setTargetOf(QWidget* place, std::function<QWidget*()> target);
    // The place's keyboard target, if it can take the keyboard now: the one the place names,
    // else the one the screen shown at its root names, else the place's first control; null
    // when nothing there takes keys.
    static QWidget* targetOf(QWidget* place);

    // The control a screen's keyboard starts on: the first usable row of its lists (the
    // kit's tables and any item view; in a list of choices, the checked row), else the view
    // itself when it answers keys of its own under a name, else its first text field, else
    // its first other control (a button, a knob, a fader, a box, a list without rows). Never
    // a container or a destructive control; null when none is usable. A view's own scopes (a
    // popover over it) are left out.
    static QWidget* firstControl(QWidget* view);
    // The first usable row, as firstControl looks for it; null when none.
    static QWidget* firstUsableRow(QWidget* view);
    // The first usable text field of view in Tab order (a form's first blank); null when none.
    static QWidget* firstField(QWidget* view);
    // Whether w can take the keyboard now: shown, enabled, not on its way out.
    static bool usable(const QWidget* w);

    // A control that signs out, unlinks or deletes: the keyboard never lands there by default
    // nor is given back there unless the user chose it as such, and Space does not press it
    // in an alert. One that becomes so while it holds the keyboard (a sign-in that went
    // through) hands the keyboard to its place's target.
    static void setDestructive(QWidget* w, bool destructive = true);
    static bool isDestructive(const QWidget* w);

    // Whether the keyboard is inside w, on what holds w within its scope, or nowhere: a
    // screen shown there then takes it.
    static bool keyboardWith(QWidget* w);
    // The table was filled again: its first usable row takes the keyboard when the keyboard
    // is on what holds the table within its scope, or rests where the kit put it by default.
    static void tableFilled(QWidget* table);
    // Moves the keyboard within a list (its row refilled, its row deleted): the kit's
    // default stays default on the row that takes its place.
    static void carry(QWidget* to, Qt::FocusReason reason = Qt::OtherFocusReason);

    // Lets the kit finish what it was given (hand-overs under way, rows that came, controls
    // enabled again) and checks the keyboard's rule at once, as the test builds' own check
    // does when the application has handled its events, without waiting for it: settles each
    // window, looks, lets what that set going finish, and looks again. A breach that stays is
    // reported (tessaro2KeyboardBreach, else the log) unless reported already as it stands;
    // answers it, empty when the rule holds. Builds without the checks only finish and
    // settle. Never from inside an event handler of one's own: it handles the events waiting.
    static QString checkNow();
};

// The root of a place the keyboard is kept in while it shows (a popover's overlay, a sliding
// panel's cover, the gap). A list filled inside it while the keyboard is on the scope, or on
// what lies between the scope and the list, takes the keyboard onto its first row. Tab and
// Shift+Tab go round the controls inside it, past the last back to the first; Qt's walk
// along the window's focus chain would go on to the window's controls behind it. A control
// that types Tab keeps it.
class VNKeyboardScope : public QWidget {
    Q_OBJECT
public:
    explicit VNKeyboardScope(QWidget* parent = nullptr);

protected:
    bool focusNextPrevChild(bool next) override;
};
