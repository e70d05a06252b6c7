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
// - A screen shows with the keyboard on its first usable row; a list filled after it
//   showed takes the keyboard onto its first row while the keyboard is still on what
//   holds the list (a popover, a sliding panel, a dialog).
// - A dialog that closes gives the keyboard back to where it was when it opened, and
//   asks the desktop again while another window of ours does not have it.
// - A place the keyboard is kept in while it shows (a popover's overlay, a sliding panel's
//   cover: a VNKeyboardScope) keeps Tab and Shift+Tab: they go round its controls and never
//   reach the window around it.
// Install once, on the main thread, once the QApplication exists; installing again does
// nothing. Main thread only.

#include <QWidget>

class VNKeyboard {
public:
    static void install();

    // The first row, in its table's order, that takes the keyboard, of the first table
    // shown in view; null when none.
    static QWidget* firstUsableRow(QWidget* view);

    // Whether the keyboard is inside w, on what holds w within its scope, or nowhere: a
    // screen shown there then takes it.
    static bool keyboardWith(QWidget* w);
    // The table was filled again: its first usable row takes the keyboard when the keyboard
    // is on what holds the table within its scope.
    static void tableFilled(QWidget* table);

    // Gives the keyboard back to `before`, when it still shows, else to `window`'s window, or
    // the nearest window under it that shows; asks the desktop again for a second while no
    // window of ours is active.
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
