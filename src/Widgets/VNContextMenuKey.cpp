#include "VNContextMenuKey.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace {

class ShiftF10 : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // Only the press as the control with the keyboard gets it: a press it ignored
        // comes up to its parents, and that is not a second press.
        if (key->key() != Qt::Key_F10 || (key->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier
            || key->isAutoRepeat() || !widget || widget != QApplication::focusWidget() || !widget->isEnabled())
            return false;
        // Where Qt puts the Menu key's menu: the text cursor, else the control's middle.
        const QPoint at = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), key->modifiers());
        // A control that ignores it leaves it unaccepted once it has been up to the window.
        QCoreApplication::sendEvent(widget, &menu);
        if (!menu.isAccepted())
            return false;
        event->accept();
        return true;
    }
};

} // namespace

void VNContextMenuKey::install()
{
    static QPointer<ShiftF10> installed;
    if (installed || !QCoreApplication::instance())
        return;
    installed = new ShiftF10(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(installed);
}
