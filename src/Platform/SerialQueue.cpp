/*
 * Runs tasks on one worker thread that starts lazily. async() appends to the deque under the mutex
 * and wakes the worker; run() pops each task and runs it outside the lock; sync() waits on a
 * promise that its task fulfils. The destructor sets m_stopping and joins, and run() still drains
 * the queued tasks before returning.
 */
#include "SerialQueue.h"

#include "ThreadName.h"

#include <future>

SerialQueue::SerialQueue(std::string label)
    : m_label(std::move(label))
{
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialQueue::async(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] {
                nameCurrentThread(m_label);
                run();
            });
        }
    }
    m_ready.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task)
{
    // Waiting on the promise from the queue's own thread would never finish, because the queued
    // task could not start until this one returned.
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            // The worker returns only when stopping and the deque is empty, so nothing queued
            // before destruction is skipped.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}
