/*
 * Delivers notifications on the main loop, at most one pending delivery per name and object
 * address. Entries live in a table shared with the queued closures. Each delivery posts without
 * holding the lock, then either erases its key or re-arms it for one more delivery.
 */
#include "CoalescingPoster.h"

CoalescingPoster::CoalescingPoster(NotificationCenter& center, MainRunLoop& loop)
    : m_center(center)
    , m_loop(loop)
{
}

void CoalescingPoster::post(std::string name, std::shared_ptr<void> object, Value userInfo)
{
    // The address is read before the pointer is moved away, and the moved pointer keeps the object
    // alive until delivery.
    const void* address = object.get();
    enqueue(Notification { std::move(name), address, std::move(object), std::move(userInfo) });
}

void CoalescingPoster::post(std::string name, const void* object, Value userInfo)
{
    enqueue(Notification { std::move(name), object, nullptr, std::move(userInfo) });
}

void CoalescingPoster::enqueue(Notification notification)
{
    {
        std::lock_guard lock(m_pending->mutex);
        auto [it, inserted] = m_pending->entries.try_emplace(Key(notification.name, notification.object));
        if (!inserted) {
            Entry& entry = it->second;
            // Only the first post from another thread during a delivery is kept; main-thread
            // posts, including the handler's own, are absorbed.
            if (entry.delivering && !MainRunLoop::isMainThread() && !entry.again)
                entry.again = std::move(notification);
            return;
        }
    }
    deliver(m_pending, &m_center, &m_loop, std::move(notification));
}

void CoalescingPoster::deliver(
    const std::shared_ptr<Pending>& pending, NotificationCenter* center, MainRunLoop* loop, Notification notification)
{
    loop->dispatchAsync([pending, center, loop, notification = std::move(notification)] {
        const Key key(notification.name, notification.object);
        {
            std::lock_guard lock(pending->mutex);
            pending->entries[key].delivering = true;
        }
        center->post(notification);
        std::optional<Notification> again;
        {
            std::lock_guard lock(pending->mutex);
            auto it = pending->entries.find(key);
            if (it->second.again) {
                again = std::move(it->second.again);
                // Reset rather than erased, so posts made before the extra delivery runs are still
                // absorbed by it.
                it->second = Entry();
            } else {
                pending->entries.erase(it);
            }
        }
        if (again)
            deliver(pending, center, loop, std::move(*again));
    });
}
