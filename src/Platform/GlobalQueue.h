#pragma once

// The process-wide concurrent queue: a fixed pool of worker threads (one per core,
// at least two) that run tasks in priority order, first queued first within a
// priority. Tasks may run at the same time as each other; work for the main thread
// goes back through MainRunLoop::dispatchAsync, or through asyncThenMain().

#include "MainRunLoop.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

enum class QueuePriority { High, Default, Low, Background };

class GlobalQueue {
public:
    // Any thread.
    static void async(std::function<void()> task, QueuePriority priority = QueuePriority::Default);

    // Runs `work` on the pool, then `done` with its result on the main queue.
    template <class Work, class Done>
    static void asyncThenMain(Work work, Done done, QueuePriority priority = QueuePriority::Default)
    {
        using Result = std::invoke_result_t<Work&>;
        async(
            [work = std::move(work), done = std::move(done)]() mutable {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    MainRunLoop::main().dispatchAsync(std::move(done));
                } else {
                    auto result = std::make_shared<Result>(work());
                    MainRunLoop::main().dispatchAsync(
                        [done = std::move(done), result]() mutable { done(std::move(*result)); });
                }
            },
            priority);
    }
};
