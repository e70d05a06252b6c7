#include "NotificationCenter.h"

#include "MainRunLoop.h"

#include <algorithm>
#include <chrono>

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: observers may still post from other threads at exit.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Handler handler)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->handler = std::move(handler);
    std::lock_guard lock(m_mutex);
    observer->id = m_nextId++;
    m_observers.push_back(observer);
    return Token { observer->id };
}

void NotificationCenter::removeObserver(Token token)
{
    if (!token)
        return;
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_observers.begin(), m_observers.end(), [&](const auto& o) { return o->id == token.id; });
    if (it == m_observers.end())
        return;
    const std::shared_ptr<Observer> observer = *it;
    observer->removed = true;
    m_observers.erase(it);
    // A handler may remove its own observer: only calls on other threads are waited for.
    const std::thread::id self = std::this_thread::get_id();
    const auto ended = [&] {
        return std::all_of(
            observer->callers.begin(), observer->callers.end(), [&](std::thread::id caller) { return caller == self; });
    };
    // A handler on another thread may be waiting for the main thread (dispatchSync): the
    // main thread serves it while it waits, or the two would wait for each other.
    const bool onMain = MainRunLoop::isMainThread();
    while (!m_callEnded.wait_for(lock, std::chrono::milliseconds(2), ended)) {
        if (onMain) {
            lock.unlock();
            MainRunLoop::main().runWaitingSyncBlocks();
            lock.lock();
        }
    }
}

void NotificationCenter::callHandler(Observer& observer, const Notification& notification)
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard lock(m_mutex);
        if (observer.removed)
            return;
        observer.callers.push_back(self);
    }
    struct CallEnd {
        NotificationCenter& center;
        Observer& observer;
        std::thread::id self;
        ~CallEnd()
        {
            {
                std::lock_guard lock(center.m_mutex);
                auto& callers = observer.callers;
                callers.erase(std::find(callers.begin(), callers.end(), self));
            }
            center.m_callEnded.notify_all();
        }
    } end { *this, observer, self };
    observer.handler(notification);
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& observer : m_observers) {
            if ((observer->name.empty() || observer->name == notification.name)
                && (!observer->object || observer->object == notification.object))
                matching.push_back(observer);
        }
    }
    // Handlers run without the lock so they may add, remove and post.
    for (const auto& observer : matching)
        callHandler(*observer, notification);
}

void NotificationCenter::post(std::string name, const void* object, Value userInfo)
{
    post(Notification { std::move(name), object, nullptr, std::move(userInfo) });
}

void NotificationCenter::resetForTesting()
{
    std::lock_guard lock(m_mutex);
    for (const auto& observer : m_observers)
        observer->removed = true;
    m_observers.clear();
}
