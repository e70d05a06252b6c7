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
// - A screen shows with the keyboard on a named control that acts on keys (firstControl):
//   its first usable row, else its first field, else its first button; a list filled after
//   it showed takes the keyboard onto its first row while the keyboard is still on what
//   holds the list (a popover, a sliding panel, a dialog). Down in a text field over a list
//   (a search) goes into the list.
// - Every window and every keyboard scope has a keyboard target (targetOf): the control its
//   keyboard goes to when it has nothing better, which a window or scope names itself
//   (setTargetOf), else the screen shown in it names (VNViewController::keyboardTarget).
// - The control that holds the keyboard and is disabled, hidden or deleted hands it to the
//   keyboard target of its scope or window, never to the next control in Tab order (Qt's
//   own way), which the user did not move to: a Play disabled as it starts leaves no Record
//   to take the next Return. A window that comes back to the front without a usable control
//   to give its keyboard to (it went while the window was behind) gives it to its target.
// - A dialog or overlay that closes gives the keyboard back to where it was when it opened
//   (giveBack), and when that is gone, to the keyboard target of the place it returns to;
//   the desktop is asked again while another window of ours does not have it.
// - A place the keyboard is kept in while it shows (a popover's overlay, a sliding panel's
//   cover: a VNKeyboardScope) keeps Tab and Shift+Tab: they go round its controls and never
//   reach the window around it.
// Install once, on the main thread, once the QApplication exists; installing again does
// nothing. Main thread only.

#include <QWidget>

#include <functional>

class VNKeyboard {
public:
    static void install();

    // Where w's keyboard is kept: the nearest keyboard scope that holds w and shows, else w's
    // window.
    static QWidget* placeOf(QWidget* w);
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
    // its first other control (a button, a knob, a fader, a box). Never a container; null
    // when none is usable. A view's own scopes (a popover over it) are left out.
    static QWidget* firstControl(QWidget* view);
    // The first usable row, as firstControl looks for it; null when none.
    static QWidget* firstUsableRow(QWidget* view);
    // The first usable text field of view in Tab order (a form's first blank); null when none.
    static QWidget* firstField(QWidget* view);
    // Whether w can take the keyboard now: shown, enabled, not on its way out.
    static bool usable(const QWidget* w);

    // Whether the keyboard is inside w, on what holds w within its scope, or nowhere: a
    // screen shown there then takes it.
    static bool keyboardWith(QWidget* w);
    // The table was filled again: its first usable row takes the keyboard when the keyboard
    // is on what holds the table within its scope.
    static void tableFilled(QWidget* table);

    // The one hand-back of the kit, for every dialog and overlay that closes (alerts,
    // forms, popovers, sliding panels, progress views, windows of their own): gives the
    // keyboard back to `before` when it can still take it, else to the keyboard target of
    // the place `window` lies in (or of its window, or of the nearest window under it that
    // shows), never to that window's first control. The window is activated when none of
    // ours is (asking the desktop again for a second); while another of our windows is
    // active, the keyboard waits in the window for its next activation.
    static void giveBack(QWidget* before, QWidget* window);
};

// The root of a place the keyboard is kept in while it shows (a popover's overlay, a sliding
// panel's cover). A list filled inside it while the keyboard is on the scope, or on what lies
// between the scope and the list, takes the keyboard onto its first row. Tab and Shift+Tab go
// round the controls inside it, past the last back to the first; Qt's walk along the
// window's focus chain would go on to the window's controls behind it. A control that types
// Tab keeps it.
class VNKeyboardScope : public QWidget {
public:
    explicit VNKeyboardScope(QWidget* parent = nullptr);

protected:
    bool focusNextPrevChild(bool next) override;
};
