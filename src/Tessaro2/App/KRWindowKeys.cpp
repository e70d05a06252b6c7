#include "KRWindowKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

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
    if (!widget || !m_window || widget->window() != m_window->window() || typesText(widget))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const int code = key->key();
    if (code == Qt::Key_Return || code == Qt::Key_Enter) {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (!button || !button->hasFocus() || !button->isEnabled())
            return false;
        // Taken before any shortcut of the window is looked up for the key.
        event->accept();
        if (type == QEvent::KeyPress && !key->isAutoRepeat())
            button->animateClick();
        return true;
    }
    if (code == Qt::Key_Space || code == Qt::Key_Select) {
        // The shortcut (play or stop) is left to match; a press that still reaches a widget
        // (the command is disabled now) presses nothing.
        if (type == QEvent::ShortcutOverride)
            return false;
        return true;
    }
    return false;
}
