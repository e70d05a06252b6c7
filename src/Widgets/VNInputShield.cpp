#include "VNInputShield.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace {

const char* const kLeavingProperty = "vnLeaving";

std::vector<VNInputShield*>& activeShields()
{
    static std::vector<VNInputShield*> active;
    return active;
}

} // namespace

VNInputShield::VNInputShield(QWidget* overlay)
    : QObject(overlay)
    , m_overlay(overlay)
{
}

VNInputShield::~VNInputShield()
{
    setActive(false);
    std::erase(activeShields(), this);
}

void VNInputShield::setActive(bool active)
{
    if (active == m_active || !qApp)
        return;
    m_active = active;
    std::erase(activeShields(), this);
    if (active) {
        activeShields().push_back(this);
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

bool VNInputShield::coversWindow(const QWidget* window)
{
    return std::any_of(activeShields().begin(), activeShields().end(), [window](const VNInputShield* shield) {
        const QWidget* overlay = shield->m_overlay;
        return overlay && overlay->isWindow() && overlay->isVisible() && overlay->parentWidget()
            && overlay->parentWidget()->window() == window;
    });
}

bool VNInputShield::isUserInput(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

bool VNInputShield::isQuitKey(const QEvent* event)
{
    const auto quits = [](const QKeySequence& key) {
        return key == QKeySequence(Qt::CTRL | Qt::Key_Q) || QKeySequence::keyBindings(QKeySequence::Quit).contains(key);
    };
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return quits(QKeySequence(static_cast<const QKeyEvent*>(event)->keyCombination()));
    case QEvent::Shortcut:
        return quits(static_cast<const QShortcutEvent*>(event)->key());
    default:
        return false;
    }
}

void VNInputShield::letClicksThrough(QWidget* overlay, bool through)
{
    if (!overlay)
        return;
    // Qt looks for the widget under the pointer past a widget that lets mouse events
    // through, and past everything it holds.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents, through);
    // Marked apart from the attribute, which labels and pictures carry all the while.
    overlay->setProperty(kLeavingProperty, through);
}

bool VNInputShield::isLeaving(const QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (w->property(kLeavingProperty).toBool())
            return true;
    return false;
}

void VNInputShield::askForOverlay()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_active && m_overlay && m_overlay->isVisible() && !m_overlay->isActiveWindow()) {
                m_overlay->raise();
                m_overlay->activateWindow();
            }
        },
        Qt::QueuedConnection);
}

bool VNInputShield::eventFilter(QObject* watched, QEvent* event)
{
    QWidget* host = m_overlay ? m_overlay->parentWidget() : nullptr;
    if (!host)
        return false;
    auto inHostWindow = [host](QObject* o) {
        auto* w = qobject_cast<QWidget*>(o);
        return w && w->window() == host->window();
    };
    if (isQuitKey(event))
        return false;
    if (event->type() == QEvent::WindowActivate && watched == host->window() && m_overlay->isWindow())
        askForOverlay();
    switch (event->type()) {
    case QEvent::Shortcut: {
        // Actions and shortcuts are not widgets: while the overlay is up none fires, unless
        // it belongs to another window (a dialog over the window beneath: the form the
        // shield stands for).
        QList<QObject*> owners { watched };
        if (auto* action = qobject_cast<QAction*>(watched))
            owners = action->associatedObjects();
        else if (auto* shortcut = qobject_cast<QShortcut*>(watched))
            owners = { shortcut->parent() };
        for (QObject* owner : owners)
            if (auto* w = qobject_cast<QWidget*>(owner); w && !inHostWindow(w))
                return false;
        return true;
    }
    case QEvent::ShortcutOverride:
        // Claim the key so no shortcut is looked up for it: it reaches the focused
        // widget as a key, which is eaten below unless the overlay holds the focus.
        if (!inHostWindow(watched))
            return false;
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TouchBegin: {
        if (!inHostWindow(watched))
            return false;
        auto* w = static_cast<QWidget*>(watched);
        // Input for the overlay and its children goes on; input for what lies beneath stops here.
        const bool beneath = w != m_overlay && !m_overlay->isAncestorOf(w);
        if (beneath && event->type() == QEvent::MouseButtonPress && m_overlay->isWindow())
            askForOverlay();
        return beneath;
    }
    default:
        return false;
    }
}
