/*
 * Scrolls each area given to keep() so that the control getting keyboard focus inside it shows.
 * keep() tags the area with a property and installs one application-wide event filter, once per
 * application instance. That filter sees every FocusIn and, except for focus that came from a
 * click, from the window becoming active or from a popup, asks every tagged area holding the
 * control to show it.
 */
#include "VNKeyboardInSight.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>

namespace {

constexpr const char* kKeepsProperty = "vnKeepsKeyboardInSight";
// Room left beside the control, so what labels it shows too.
constexpr int kMargin = 8;

void bringIntoSight(QWidget* control)
{
    // Walks outward from the nearest ancestor, so inner areas scroll before the areas that hold
    // them. The isAncestorOf test skips an area whose content widget does not hold the control.
    for (QWidget* holder = control->parentWidget(); holder; holder = holder->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(holder);
        if (area && area->property(kKeepsProperty).toBool() && area->widget() && area->widget()->isAncestorOf(control))
            area->ensureWidgetVisible(control, kMargin, kMargin);
    }
}

class FocusWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType())
            return false;
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::MouseFocusReason: // under the pointer already
        case Qt::ActiveWindowFocusReason: // back where the user left it
        case Qt::PopupFocusReason:
            break;
        default:
            bringIntoSight(static_cast<QWidget*>(watched));
        }
        return false;
    }
};

} // namespace

void VNKeyboardInSight::keep(QScrollArea* area)
{
    // The QPointer clears when the application is destroyed, so a later QApplication gets its own
    // filter. The filter is the application's child and goes with it.
    static QPointer<QCoreApplication> watched;
    if (watched != QCoreApplication::instance()) {
        watched = QCoreApplication::instance();
        watched->installEventFilter(new FocusWatcher(watched));
    }
    area->setProperty(kKeepsProperty, true);
}
