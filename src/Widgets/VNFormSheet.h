#pragma once

// A screen shown as the desktop shows a form: a dialog over the main window, modal to it,
// sized to what the screen holds (a table's every row, at most most of the screen; a
// screen pushed onto its stack, or rows read after it showed, grow it about its middle to
// their rows; the user does not resize it), with the application's palette. It opens
// centred over the window, within the screen's available area. When it opens, the
// keyboard is on the control the screen names (VNViewController::keyboardTarget), else on
// the form's first text field (a form is filled in), else where the kit's rule puts it;
// that is also the dialog's keyboard target. Tab goes through the dialog's own controls
// only. Return runs the screen's default command unless a control takes it itself (a row
// opens, a button presses); Escape does what the form's Cancel does (its cancel command),
// nothing while that cannot act, or goes back when the navigation stack has a screen
// pushed; the window's close button runs the cancel command. A form the window beneath
// cannot do without takes the keyboard back when that window is clicked or comes to the
// front.
//
// The dialog takes part in the controllers' chain of presentations: the screen dismisses
// itself as any presented screen does (dismissViewController), and the dialog closes when
// the screen goes (an alert raised over it stays up, where it is, until answered). Main thread only.

#include <QDialog>
#include <QPointer>

#include <functional>

class QLineEdit;
class VNInputShield;
class VNViewController;

class VNFormSheet : public QDialog {
    Q_OBJECT
public:
    struct Commands {
        // Return. None: Return does nothing the controls do not do.
        std::function<void()> accept;
        // Escape and the close button. None: the screen is dismissed.
        std::function<void()> cancel;
        // For a form the window cannot do without (nothing to show until it is filled in):
        // the window beneath takes no input while it shows, yet its own close button still
        // works, which a dialog modal to the window would hold back.
        bool windowStaysClosable = false;
        // Whether the form's Cancel can act now; while it cannot (disabled), Escape does
        // nothing, as a click on it would. None: it always can.
        std::function<bool()> canCancel = {};
    };

    // Presents `content` from `presenter` in a dialog over the presenter's window; the
    // presenter owns the content as with presentViewController.
    static VNFormSheet* present(VNViewController* presenter, VNViewController* content, Commands commands);
    static VNFormSheet* present(VNViewController* presenter, VNViewController* content);

    VNViewController* content() const { return m_content; }
    // The size the dialog takes for its content on a screen of `available` size.
    static QSize fittedSize(QWidget* content, const QSize& available);

    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    VNFormSheet(QWidget* parent, VNViewController* content, Commands commands);
    // Once shown: grows to what the first layout left to scroll.
    void settle();
    // Grows to what its tables leave to scroll, once the desktop has framed the dialog.
    void growToTables();
    // Where the form's keyboard starts, and where it goes with nothing better.
    QWidget* startingControl();
    // A table filled later (a list read in the background), a table pushed, the desktop done
    // framing the dialog: it grows to the tables' rows once the events in hand are through
    // (the kit takes the keyboard to the first row while the user has not moved it).
    void growOnceLaidOut();
    void contentGone();

    QPointer<VNViewController> m_content;
    QPointer<QWidget> m_view;
    Commands m_commands;
    // The field whose Return ran the default command, until the dialog is active again.
    QPointer<QLineEdit> m_returnedField;
    // Keeps the input from the window beneath for a form that leaves it closable.
    VNInputShield* m_shield = nullptr;
    bool m_closing = false;
    // A growth held back while the desktop framed the dialog.
    bool m_growWhenExposed = false;
};
