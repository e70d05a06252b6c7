/*
 * Runs tasks on a pool of detached worker threads that is created on the first async call. add
 * pushes a task onto one of four deques chosen by its priority, under the mutex, and wakes one
 * worker. Each worker waits until any deque holds a task. It then takes the front of the first
 * non-empty deque, so High goes before Background, and runs the task.
 */
#include "GlobalQueue.h"

#include "ThreadName.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Pool {
public:
    Pool()
    {
        // hardware_concurrency may report 0, and max keeps the pool at two threads or more.
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            std::thread([this, i] {
                nameCurrentThread("t2-global-" + std::to_string(i));
                run();
            }).detach();
        }
    }

    void add(std::function<void()> task, QueuePriority priority)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks[size_t(priority)].push_back(std::move(task));
        }
        m_ready.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] {
                    return std::any_of(m_tasks.begin(), m_tasks.end(), [](const auto& q) { return !q.empty(); });
                });
                for (auto& queue : m_tasks) {
                    if (!queue.empty()) {
                        task = std::move(queue.front());
                        queue.pop_front();
                        break;
                    }
                }
            }
            // The task runs after the lock is released, so other workers can take tasks meanwhile.
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::array<std::deque<std::function<void()>>, 4> m_tasks;
};

} // namespace

void GlobalQueue::async(std::function<void()> task, QueuePriority priority)
{
    // Never destroyed: its detached workers may be running at exit.
    static Pool* pool = new Pool;
    pool->add(std::move(task), priority);
}
