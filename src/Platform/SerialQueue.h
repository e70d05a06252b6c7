#pragma once

// A queue of its own thread that runs tasks one at a time, in the order queued.
// The thread starts with the first task. Destroying the queue runs what is already
// queued, then joins the thread; it must not be destroyed from one of its own tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
public:
    // The label names the thread: 15 bytes show (ThreadName.h).
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Any thread.
    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it; inline when called from the queue.
    void sync(const std::function<void()>& task);
    bool isCurrent() const;
    const std::string& label() const { return m_label; }

private:
    void run();

    std::string m_label;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    bool m_stopping = false;
};
