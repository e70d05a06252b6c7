#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class VNAlertViewDelegate;

// The platform's alert view on a QDialog: title, message, buttons by index (the
// cancel button 0 when there is one, then the others in order) and, in the text-input
// styles, one text field. Shown window-modal and asynchronously; it keeps itself
// alive while shown and deletes itself after its dismissal. Main thread only.
//
// Escape and closing the window press the cancel button (an alert with one button and
// no cancel button: that one); the cancel button is always the harmless choice. Return
// presses the focused button, else the default one. A button marked destructive is never
// the default one (when the first other button is destructive, the cancel button becomes
// the default) and Space never presses it: it is taken only by its own click, or by
// Return once the user moved the keyboard onto it.
class VNAlertView : public QDialog {
    Q_OBJECT
public:
    enum Style { Default = 0, SecureTextInput = 1, PlainTextInput = 2 };

    VNAlertView(const QString& title, const QString& message, VNAlertViewDelegate* delegate,
        const QString& cancelButtonTitle, const QStringList& otherButtonTitles);

    // How alerts reach the screen. The default opens the dialog over the active window;
    // tests install one that records the alert and answer it by button index.
    using Presenter = std::function<void(VNAlertView*)>;
    static void setPresenter(Presenter presenter);

    void setAlertViewStyle(Style style);
    Style alertViewStyle() const { return m_style; }

    VNAlertViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(VNAlertViewDelegate* delegate) { m_delegate = delegate; }

    QString title() const;
    QString message() const;
    int numberOfButtons() const { return int(m_buttons.size()); }
    QString buttonTitleAtIndex(int index) const;
    QPushButton* buttonAtIndex(int index) const;
    int cancelButtonIndex() const { return m_cancelButtonIndex; }
    int firstOtherButtonIndex() const { return m_firstOtherButtonIndex; }
    // Marks the button as one that destroys something (its title says what); -1 when none.
    // `consequence` is what screen readers tell of it; by default that it cannot be undone.
    void setDestructiveButtonIndex(int index, const QString& consequence = {});
    int destructiveButtonIndex() const { return m_destructiveButtonIndex; }
    // The button Return presses, or -1.
    int defaultButtonIndex() const;
    bool isVisibleAlert() const { return m_shown; }

    // The text field of a text-input style; std::out_of_range for any other index or style.
    virtual QLineEdit* textFieldAtIndex(int index) const;

    // willPresent, the presenter, didPresent.
    void show();
    // As a tap on that button: clickedButton, willDismiss, hidden, didDismiss, then
    // deleted later. A second dismissal does nothing.
    void dismissWithClickedButtonIndex(int index, bool animated = true);

    // Asks the delegate again whether the first other button is enabled.
    void updateFirstOtherButton();

    void reject() override; // Escape: the cancel button, or the only button there is

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Adds a text field below the message (the text-alert classes call it just before
    // showing); answers the field.
    QLineEdit* addTextField();
    QLineEdit* textField() const { return m_textField; }
    // The one field for index 0; std::out_of_range with reason above 0.
    QLineEdit* singleTextFieldAtIndex(int index, const char* reason) const;
    // Gives the field the keyboard on the next turn of the event loop, once shown.
    // Return in the text field: the first other button, when it is enabled.
    virtual void textFieldDidReturn();
    virtual void willShow() { }
    // The button that answers Escape, and has the keyboard when the alert shows without a
    // default button; -1 when none.
    virtual int harmlessButtonIndex() const;

private:
    QLabel* m_titleLabel;
    QLabel* m_messageLabel;
    QLineEdit* m_textField = nullptr;
    std::vector<QPushButton*> m_buttons;
    VNAlertViewDelegate* m_delegate;
    Style m_style = Default;
    int m_cancelButtonIndex = -1;
    int m_firstOtherButtonIndex = -1;
    int m_destructiveButtonIndex = -1;
    bool m_shown = false;
    bool m_dismissed = false;
    // Where the keyboard was when the alert showed; it goes back there when the alert goes.
};
