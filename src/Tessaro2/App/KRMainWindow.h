#pragma once

// The application's one window around the root screen. It reports being minimised
// and shown again (metering stops while nobody can see it), turns its closing into
// the application's quit, and takes the media keys the desktop hands to the focused
// window. Main thread only.

#include <QMainWindow>

#include <functional>

class KRMainViewController;

class KRMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit KRMainWindow(KRMainViewController* root, QWidget* parent = nullptr);

    // Called when the window is minimised (false) and shown again (true).
    void setVisibilityHandler(std::function<void(bool visible)> handler) { m_visibilityHandler = std::move(handler); }

protected:
    void changeEvent(QEvent* event) override;

private:
    KRMainViewController* m_root;
    std::function<void(bool)> m_visibilityHandler;
    bool m_minimized = false;
};
