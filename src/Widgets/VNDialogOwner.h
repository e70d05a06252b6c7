#pragma once

class QWidget;

// A window that goes (a form whose screen was dismissed, an alert answered) while a dialog
// raised over it still shows keeps that dialog where it is until the dialog is answered,
// and stays, hidden, as its owner until then: a dialog is never moved to another window
// while it shows. Qt moves a window by taking it off the screen and putting it straight
// back, and a window manager may take the two in either order: in one try of three or
// four the dialog was left unmapped, unseen by the user while it still held every key of
// the window behind it. Main thread only.
class VNDialogOwner {
public:
    // Deletes `window` later, at once when no window raised over it (at any depth) shows,
    // else once the last of them has closed or gone.
    static void deleteLaterOnceAlone(QWidget* window);
    // The first window raised over `window` (at any depth) that shows, or null.
    static QWidget* shownOver(const QWidget* window);
};
