#pragma once

// Posts notifications later on the main queue, at most one pending delivery per
// name and object address: posts made while one is pending are absorbed by it, so
// the user info delivered is that of the first post of a burst. Observers read the
// current state when the delivery arrives. Deliveries keep the order in which they
// were queued and always come in a later main-loop pass than the post, also when
// the post is made on the main thread.
//
// A handler that posts its own name and object again is absorbed by the delivery under
// way (observers read the current state). A post from another thread while that
// delivery runs is not lost: it gets one more delivery afterwards.
//
// Any thread but the render thread (it takes a lock and allocates). The lock is held
// only around the table of pending keys, never while a notification is delivered, so
// handlers may post again.

#include "MainRunLoop.h"
#include "NotificationCenter.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class CoalescingPoster {
public:
    explicit CoalescingPoster(
        NotificationCenter& center = NotificationCenter::defaultCenter(), MainRunLoop& loop = MainRunLoop::main());

    // The object is held until the delivery has run.
    void post(std::string name, std::shared_ptr<void> object, Value userInfo = {});
    // For objects that outlive every delivery (the model singleton).
    void post(std::string name, const void* object, Value userInfo = {});

private:
    using Key = std::pair<std::string, const void*>;
    struct Entry {
        bool delivering = false;
        std::optional<Notification> again;
    };
    struct Pending {
        std::mutex mutex;
        std::map<Key, Entry> entries;
    };
    void enqueue(Notification notification);
    static void deliver(const std::shared_ptr<Pending>& pending, NotificationCenter* center, MainRunLoop* loop,
        Notification notification);

    NotificationCenter& m_center;
    MainRunLoop& m_loop;
    // Shared with queued deliveries, which may outlive the poster.
    std::shared_ptr<Pending> m_pending = std::make_shared<Pending>();
};
