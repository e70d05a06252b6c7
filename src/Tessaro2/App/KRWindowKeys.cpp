#include "KRWindowKeys.h"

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
    if (!widget || !m_window || widget->window() != m_window->window() || typesText(widget))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const int code = key->key();
    if (code != Qt::Key_Space && code != Qt::Key_Select)
        return false;
    // The shortcut (play or stop) is left to match; a press that still reaches a widget
    // (the command is disabled now) presses nothing.
    return type != QEvent::ShortcutOverride;
}
