#include "VNViewController.h"

#include "VNContextMenuKey.h"
#include "VNKeyboard.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace {

const char* const kControllerProperty = "vnViewController";
QPointer<VNViewController> g_root;

// Claims the keys of a screen's view actions while the focus is inside the view: the
// override (which reaches the view from a focused descendant that did not take the key)
// keeps the key from the window's shortcuts, and the press then triggers the action.
class ViewActionKeys final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        auto* view = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        QAction* action = view ? actionFor(view, *key) : nullptr;
        if (!action)
            return false;
        event->accept();
        if (event->type() == QEvent::KeyPress)
            action->trigger();
        return true;
    }

private:
    static QAction* actionFor(QWidget* view, const QKeyEvent& key)
    {
        const QKeySequence pressed(key.keyCombination());
        for (QAction* action : view->actions())
            if (action->isEnabled() && action->shortcuts().contains(pressed))
                return action;
        return nullptr;
    }
};

// Deletes a screen shown as a window of its own when the window is closed; the window it
// was shown over gets the keyboard back when this one had it.
class WindowCloses final : public QObject {
public:
    WindowCloses(VNViewController* screen, QWidget* owner)
        : QObject(screen)
        , m_owner(owner)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Close && window) {
            m_closing = true;
            parent()->deleteLater();
        }
        // Once hidden: the desktop then has no window of ours to give keys to but the owner.
        if (event->type() == QEvent::Hide && window && m_closing) {
            m_closing = false;
            VNKeyboard::leave(window, m_owner);
        }
        return false;
    }

private:
    QPointer<QWidget> m_owner;
    bool m_closing = false;
};

} // namespace

VNViewController::VNViewController(QObject* parent)
    : QObject(parent)
{
    VNKeyboard::install();
    VNContextMenuKey::install();
}

VNViewController::~VNViewController()
{
    destroyChildControllers();
    if (!m_view)
        return;
    QObject::disconnect(m_view, &QObject::destroyed, this, nullptr);
    delete m_view.data();
}

QWidget* VNViewController::view()
{
    if (!m_view) {
        m_view = loadView();
        m_view->setProperty(kControllerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
        // Emitted before the view's children go, so the child controllers still find theirs.
        connect(m_view, &QObject::destroyed, this, &VNViewController::viewDestroyedByItsTree);
        viewDidLoad();
    }
    return m_view;
}

void VNViewController::viewDestroyedByItsTree()
{
    m_view = nullptr;
    destroyChildControllers();
}

void VNViewController::destroyChildControllers()
{
    std::vector<QPointer<VNViewController>> owned;
    for (QObject* child : children())
        if (auto* controller = qobject_cast<VNViewController*>(child))
            owned.emplace_back(controller);
    for (const QPointer<VNViewController>& controller : owned)
        delete controller.data();
}

// Left to the desktop, a window opened over a low owner hung past the screen's bottom edge.
void VNViewController::placeOver(QWidget* window, const QWidget* owner, QSize size)
{
    owner = owner->window();
    const QScreen* screen = owner->screen();
    if (!screen)
        return;
    const auto frameOf = [](const QWidget* framed) {
        const QRect outer = framed->frameGeometry();
        const QRect inner = framed->geometry();
        return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom());
    };
    const QMargins frame = frameOf(window->frameGeometry() != window->geometry() ? window : owner);
    const QRect available = screen->availableGeometry();
    size = (size.isValid() ? size : window->size()).boundedTo(available.size().shrunkBy(frame));
    QRect placed(QPoint(), size.grownBy(frame));
    placed.moveCenter(owner->frameGeometry().center());
    placed.moveLeft(std::max(available.left(), std::min(placed.left(), available.right() + 1 - placed.width())));
    placed.moveTop(std::max(available.top(), std::min(placed.top(), available.bottom() + 1 - placed.height())));
    if (window->isVisible()) {
        // Moved first: a size sent alone goes out with the place Qt last heard of, which is
        // then this one; grown first, the window would hang past its new place for a moment.
        window->setGeometry(QRect(placed.marginsRemoved(frame).topLeft(), window->size()));
    } else {
        // Before it shows, a window's position is its frame's.
        window->move(placed.topLeft());
    }
    // A window the user cannot resize stays so at its new size.
    if (window->minimumSize() == window->maximumSize())
        window->setFixedSize(size);
    else
        window->resize(size);
}

QWidget* VNViewController::loadView() { return new QWidget; }

QWidget* VNViewController::keyboardTarget() { return isViewLoaded() ? VNKeyboard::firstControl(view()) : nullptr; }

void VNViewController::answerKeysOfViewActions()
{
    static auto* keys = new ViewActionKeys(QCoreApplication::instance());
    view()->installEventFilter(keys);
}

void VNViewController::showAsWindow(QWidget* owner, Qt::WindowFlags flags)
{
    QWidget* window = view();
    window->setParent(owner ? owner->window() : nullptr, flags | Qt::Window);
    // Closed, the screen goes and takes its window; a window its owner takes down first
    // takes the screen along (after the base's own handler: the child controllers first).
    window->installEventFilter(new WindowCloses(this, owner ? owner->window() : nullptr));
    // Escape anywhere in a tool window closes it, as it closes a popover: such a window holds
    // nothing to lose.
    if (window->windowType() == Qt::Tool)
        VNKeyboard::escapeCloses(window, [window] { window->close(); });
    connect(window, &QObject::destroyed, this, [this] { delete this; });
    QWidget* before = QApplication::focusWidget();
    // Placed before it shows, at the size its layout gives it (as showing would): a window
    // moved or resized while the window manager maps it can be framed in the screen's corner.
    if (owner) {
        if (!window->testAttribute(Qt::WA_Resized))
            window->adjustSize();
        placeOver(window, owner);
    }
    window->show();
    VNKeyboard::enter(window, keyboardTarget(), before);
}

void VNViewController::presentViewController(VNViewController* c, bool animated)
{
    if (!c || m_presented)
        return;
    QWidget* host = view()->window();
    m_presented = c;
    c->m_presenting = this;
    c->setParent(this);
    QWidget* overlay = c->view();
    overlay->setParent(host);
    overlay->setGeometry(host->rect());
    // It covers the window: nothing of the window shows through where it draws nothing, and
    // the keyboard is kept in it.
    overlay->setAutoFillBackground(true);
    VNKeyboard::makeScope(overlay);
    c->viewWillAppear(animated);
    viewWillDisappear(animated);
    overlay->show();
    overlay->raise();
    VNKeyboard::enter(overlay, c->keyboardTarget());
    c->viewDidAppear(animated);
    viewDidDisappear(animated);
}

void VNViewController::dismissViewController(bool animated)
{
    // Dismissing a presented controller dismisses from its presenter, as the platform does.
    if (!m_presented && m_presenting) {
        m_presenting->dismissViewController(animated);
        return;
    }
    if (!m_presented)
        return;
    QPointer<VNViewController> c = m_presented;
    m_presented = nullptr;
    c->viewWillDisappear(animated);
    viewWillAppear(animated);
    if (c->isViewLoaded()) {
        VNKeyboard::leave(c->view(), isViewLoaded() ? view() : nullptr);
        c->view()->hide();
        c->view()->setParent(nullptr); // the controller deletes its parentless view
    }
    c->viewDidDisappear(animated);
    viewDidAppear(animated);
    c->m_presenting = nullptr;
    c->deleteLater();
}

void VNViewController::linkPresentation(VNViewController* presenter, VNViewController* presented)
{
    presenter->m_presented = presented;
    if (presented)
        presented->m_presenting = presenter;
}

VNViewController* VNViewController::topMostController()
{
    VNViewController* c = this;
    while (c->m_presented)
        c = c->m_presented;
    return c;
}

VNViewController* VNViewController::controllerOfView(QWidget* w)
{
    for (; w; w = w->parentWidget()) {
        const QVariant v = w->property(kControllerProperty);
        if (v.isValid())
            if (auto* c = qobject_cast<VNViewController*>(v.value<QObject*>()))
                return c;
    }
    return nullptr;
}

VNViewController* VNViewController::rootViewController() { return g_root; }

void VNViewController::setRootViewController(VNViewController* controller) { g_root = controller; }
