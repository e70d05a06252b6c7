#pragma once

// The keyboard rule of the main window: Space plays and stops and R records wherever the
// keyboard is, and a focused button is never pressed by Space (Return presses it, a rule of
// the widget kit's for every window). Without it a button the user tabbed to (or one Qt
// handed the focus to after an overlay closed) would take Space. In a window of its own (the
// floating pads, a tool window over the main window) Space presses a focused button, as in
// a dialog, and plays and stops elsewhere.
//
// Installed once on the application for one window. Text fields keep every key they type.
// Main thread only.

#include <QObject>
#include <QPointer>

class QWidget;

class KRWindowKeys : public QObject {
    Q_OBJECT
public:
    // Follows `window`'s top-level widget; goes away with `window`.
    explicit KRWindowKeys(QWidget* window);
    ~KRWindowKeys() override;

    // Whether the widget types text (a space is a character there).
    static bool typesText(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
};
