#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class VNActivityIndicator;
class VNInputShield;

// The waiting overlay of a long operation: laid over a whole view, a black rounded box
// with a spinner and a one-line message. While shown it is modal: clicks, wheel, keys
// and shortcuts meant for its window do not get through. Each operation has its own, so
// one that ends takes only its own overlay away while another goes on under it. Main
// thread only.
class ModalProgressView : public QWidget {
    Q_OBJECT
public:
    // A fresh overlay for one operation. The caller keeps it without owning it (a
    // QPointer): dismiss destroys it.
    static ModalProgressView* progressView();
    // The overlay made last of those not yet dismissed; null when there is none.
    static ModalProgressView* currentInstance();
    // Stops the work of every overlay not yet dismissed that can be stopped, as its Cancel
    // button does (each is told once); the rest are left to end on their own.
    static void cancelAll();

    QLabel* textLabel() const { return m_textLabel; }
    QWidget* blackRoundView() const { return m_blackRoundView; }
    VNActivityIndicator* activityIndicator() const { return m_activityIndicator; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QPushButton* cancelButton() const { return m_cancelButton; }

    // Shows how far the work is, as `fraction` (0 to 1) reads it several times a second,
    // in a bar where the spinner was, and a Cancel button that, like Escape, calls
    // `cancel` once and then says the work is stopping. Until dismissed.
    void trackProgress(std::function<double()> fraction, std::function<void()> cancel);
    // Reads the fraction now (the timer does it on its own).
    void updateProgress();

    // Covers view's bounds as its topmost child; presenting again moves it to the front
    // of the new view.
    void presentInView(QWidget* view);
    // Covers the root screen's view (or, before it exists, the active window).
    void presentInRootViewController();
    // Removes the overlay and lets it go; callers must not use the pointer after. The
    // keyboard goes back to the widget that had it before the overlay came (the overlay
    // of other work still shown, or the control under both), else to the topmost place
    // still shown in the window: never on to the next control of the chain, as if the user
    // had tabbed there.
    void dismiss();

    ~ModalProgressView() override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    ModalProgressView();

    void cancelWork();

    QLabel* m_textLabel;
    QWidget* m_blackRoundView;
    VNActivityIndicator* m_activityIndicator;
    QProgressBar* m_progressBar;
    QPushButton* m_cancelButton;
    QTimer* m_progressTimer;
    std::function<double()> m_fraction;
    std::function<void()> m_cancel;
    VNInputShield* m_shield;
};
