#pragma once

// Named notifications, posted synchronously: post() returns after every matching
// observer has run, on the posting thread. The object is identified by its address;
// an observer that names no object (nullptr) hears every object, one that names no
// name (empty) hears every name. Observers may add or remove observers and post
// again from their handler; an observer removed during a post is not called after
// its removal returns, and removal waits for its calls under way on other threads,
// so what the handler uses may go as soon as removeObserver returns. (A handler
// that removes an observer whose handler is removing its own on another thread at
// the same moment waits for ever: the two must not remove each other.)

#include "Value.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct Notification {
    std::string name;
    const void* object = nullptr;
    // Keeps the object alive while the notification is delivered, when the poster
    // holds it (the coalescing poster does); may be empty.
    std::shared_ptr<void> retainedObject;
    Value userInfo; // a dictionary, or null for none
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    struct Token {
        uint64_t id = 0;
        explicit operator bool() const { return id != 0; }
        bool operator==(const Token&) const = default;
    };

    static NotificationCenter& defaultCenter();

    // Any thread.
    Token addObserver(std::string name, const void* object, Handler handler);
    // Returns once no other thread is inside the observer's handler. Removing a token
    // twice, or an empty token, does nothing.
    void removeObserver(Token token);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, Value userInfo = {});

    // Drops every observer.
    void resetForTesting();

private:
    struct Observer {
        uint64_t id;
        std::string name;
        const void* object;
        Handler handler;
        // Under m_mutex. Set on removal; a post already under way skips the handler
        // from then on.
        bool removed = false;
        // Under m_mutex: the threads inside the handler, once per call under way.
        std::vector<std::thread::id> callers;
    };

    void callHandler(Observer& observer, const Notification& notification);

    std::mutex m_mutex;
    std::condition_variable m_callEnded;
    std::vector<std::shared_ptr<Observer>> m_observers;
    uint64_t m_nextId = 1;
};
