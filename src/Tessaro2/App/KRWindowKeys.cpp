#include "KRWindowKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

KRWindowKeys::KRWindowKeys(QWidget* window)
    : QObject(window)
    , m_window(window)
{
    qApp->installEventFilter(this);
}

KRWindowKeys::~KRWindowKeys()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool KRWindowKeys::typesText(const QWidget* widget)
{
    return widget && widget->testAttribute(Qt::WA_InputMethodEnabled);
}

bool KRWindowKeys::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || typesText(widget))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const int code = key->key();
    if (code != Qt::Key_Space && code != Qt::Key_Select)
        return false;
    if (widget->window() != m_window->window()) {
        // A window of its own (the floating pads) is a dialog for Space: its focused button
        // takes it. Qt would still match the main window's Space there, as it keeps a tool
        // window's owner's shortcuts working; elsewhere in that window Space plays and stops.
        if (type != QEvent::ShortcutOverride || !qobject_cast<QAbstractButton*>(widget))
            return false;
        event->accept();
        return true;
    }
    // The shortcut (play or stop) is left to match; a press that still reaches a widget
    // (the command is disabled now) presses nothing.
    return type != QEvent::ShortcutOverride;
}
