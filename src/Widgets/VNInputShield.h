#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Keeps the user's input from what lies beneath an overlay: while active, clicks,
// wheel, keys and the shortcuts of the overlay's parent's window reach only the overlay
// and its children; other windows go on as before. (The overlay may be a dialog over
// that window, which keeps it as modality would but leaves its close button working.)
// The one key let through is the
// application's Quit (Ctrl+Q): whether and when to quit is the application's to decide
// (it stops the work under the overlay, or waits for it), never dropped. The shield
// follows its overlay: it is active while the overlay lies in a view (setActive), and
// never outlives it. An overlay that is a window of its own (a form over the window) takes
// the keyboard back when the window beneath is clicked or comes to the front: the keys
// typed next are the form's, as a modal dialog's would be. Main thread only.
class VNInputShield : public QObject {
public:
    explicit VNInputShield(QWidget* overlay);
    ~VNInputShield() override;

    void setActive(bool active);
    bool isActive() const { return m_active; }

    // The input an overlay takes itself instead of passing it to its parent.
    static bool isUserInput(const QEvent* event);
    // The application's Quit key, Ctrl+Q (or the desktop's Quit), as a press, release,
    // override or shortcut: no overlay keeps it.
    static bool isQuitKey(const QEvent* event);
    // An overlay on its way out (fading, sliding away) is gone for the user: from the start
    // of its leaving, clicks reach what lies beneath it (a click on the button that opened
    // a fading popover opens it again), never the overlay. `through` false undoes it, for an
    // overlay shown again.
    static void letClicksThrough(QWidget* overlay, bool through = true);
    // Whether w lies in an overlay on its way out (letClicksThrough): gone for the user, what
    // it holds answers no key either, though it still shows.
    static bool isLeaving(const QWidget* w);
    // Whether an active shield holds `window`'s input for an overlay that is a window of its
    // own (a form over it): keys there reach no control until the form has them again.
    static bool coversWindow(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Asks the desktop for the overlay's window once the event being handled is through.
    void askForOverlay();

    QPointer<QWidget> m_overlay;
    bool m_active = false;
};
