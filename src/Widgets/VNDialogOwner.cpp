#include "VNDialogOwner.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace {

const char* const kKeeperName = "vnDialogOwnerKeeper";

// Watches the windows raised over a hidden window and deletes it once none of them shows.
class Keeper final : public QObject {
public:
    explicit Keeper(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        setObjectName(kKeeperName);
    }

    // Deletes the window when it is alone, else watches what is over it: a window raised
    // over one of those later is seen when that one hides or goes.
    void check()
    {
        if (!m_window || m_deleting)
            return;
        if (!VNDialogOwner::shownOver(m_window)) {
            m_deleting = true;
            m_window->deleteLater();
            return;
        }
        for (QWidget* w : m_window->findChildren<QWidget*>())
            if (w->isWindow() && !m_watched.contains(w)) {
                m_watched.append(w);
                w->installEventFilter(this);
                connect(w, &QObject::destroyed, this, &Keeper::checkLater);
            }
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            checkLater();
        return false;
    }

private:
    // After the hide or deletion has run its course (an alert hides before its owner is told).
    void checkLater() { QMetaObject::invokeMethod(this, &Keeper::check, Qt::QueuedConnection); }

    QPointer<QWidget> m_window;
    QList<QPointer<QWidget>> m_watched;
    bool m_deleting = false;
};

} // namespace

QWidget* VNDialogOwner::shownOver(const QWidget* window)
{
    if (!window)
        return nullptr;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isWindow() && w->isVisible())
            return w;
    return nullptr;
}

void VNDialogOwner::deleteLaterOnceAlone(QWidget* window)
{
    if (!window)
        return;
    if (!shownOver(window)) {
        window->deleteLater();
        return;
    }
    // (Keeper has no meta-object of its own: found by its name.)
    QObject* kept = window->findChild<QObject*>(kKeeperName, Qt::FindDirectChildrenOnly);
    Keeper* keeper = kept ? static_cast<Keeper*>(kept) : new Keeper(window);
    keeper->check();
}
