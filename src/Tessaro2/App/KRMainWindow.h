#pragma once

// The application's one window around the root screen. It reports being minimised
// and shown again (metering stops while nobody can see it), turns its closing into
// the application's quit, takes the media keys the desktop hands to the focused
// window, names the session in its title, and hands files dropped on it (from a file
// manager) to whoever opens files.
//
// Every way of quitting comes to its closing: Ctrl+Q in any of the application's windows
// (the main one, a form, an alert, a popover, under a progress overlay), its close
// button, the desktop's Quit, a logout. Work under way behind a progress overlay (an
// export, an import, a take being saved) is never cut off half done: what can be
// stopped is stopped, as its Cancel does, and the window closes once every overlay is
// gone. Main thread only.

#include <QMainWindow>
#include <QStringList>

#include <functional>

class KRMainViewController;
class QTimer;

class KRMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit KRMainWindow(KRMainViewController* root, QWidget* parent = nullptr);

    // The size the window opens at on a screen whose free area is `available` (logical
    // pixels, after the desktop's panels): 1200 x 760 where that fits, else what fits. On a
    // screen smaller than the root screen's least size, the root screen scrolls in the window.
    static QSize initialSize(const QSize& available);

    // Called when the window is minimised (false) and shown again (true).
    void setVisibilityHandler(std::function<void(bool visible)> handler) { m_visibilityHandler = std::move(handler); }
    // Called with the paths of the local files of a drop, in the drop's order; a drag
    // that carries none is not accepted.
    void setDropHandler(std::function<void(const QStringList& paths)> handler) { m_dropHandler = std::move(handler); }

    // The title names the current session, marked while it holds unsaved changes.
    void showDocumentState();

    // A quit asked for while work was under way, waiting for the work to end.
    bool isQuitPending() const { return m_quitPending; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Whether the widget lies in this window or in one of its dialogs.
    bool isOwnWindow(const QWidget* widget) const;
    void closeOnceIdle();

    KRMainViewController* m_root;
    QTimer* m_idleCheck;
    bool m_quitPending = false;
    std::function<void(bool)> m_visibilityHandler;
    std::function<void(const QStringList&)> m_dropHandler;
    bool m_minimized = false;
};
