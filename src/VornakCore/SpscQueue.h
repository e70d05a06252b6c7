#pragma once

// A bounded, lock-free queue between exactly one producer thread and exactly one
// consumer thread (main -> render commands, render -> main events). The capacity
// is fixed at construction, on the control thread; push and pop never allocate,
// never block and never free, so either side may be the render thread. A full
// queue refuses the push: the producer decides whether to drop and count.
//
// Elements are moved in and out of preallocated slots; T must be default
// constructible and move assignable. Keep T small and trivially copyable for the
// render side (a command record, not a std::string).

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename T> class SpscQueue {
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>);

public:
    // Any thread, before the queue is shared. Holds at least `capacity` elements.
    explicit SpscQueue(size_t capacity)
        : m_mask(roundUpToPowerOfTwo(capacity < 1 ? 1 : capacity + 1) - 1)
        , m_slots(std::make_unique<T[]>(m_mask + 1))
    {
    }
    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;

    size_t capacity() const noexcept { return m_mask; }

    // Producer thread only. False when the queue is full; the value is then untouched.
    bool push(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>)
    {
        const size_t tail = m_producer.tail.load(std::memory_order_relaxed);
        const size_t next = (tail + 1) & m_mask;
        if (next == m_producer.cachedHead) {
            m_producer.cachedHead = m_consumer.head.load(std::memory_order_acquire);
            if (next == m_producer.cachedHead)
                return false;
        }
        m_slots[tail] = std::move(value);
        m_producer.tail.store(next, std::memory_order_release);
        return true;
    }
    bool push(const T& value) noexcept(std::is_nothrow_copy_assignable_v<T>)
    {
        T copy = value;
        return push(std::move(copy));
    }

    // Consumer thread only. False when the queue is empty; `out` is then untouched.
    bool pop(T& out) noexcept(std::is_nothrow_move_assignable_v<T>)
    {
        const size_t head = m_consumer.head.load(std::memory_order_relaxed);
        if (head == m_consumer.cachedTail) {
            m_consumer.cachedTail = m_producer.tail.load(std::memory_order_acquire);
            if (head == m_consumer.cachedTail)
                return false;
        }
        out = std::move(m_slots[head]);
        m_consumer.head.store((head + 1) & m_mask, std::memory_order_release);
        return true;
    }

    // Consumer thread only: pops every element present now into `handle(T&)`.
    // Returns how many were handled.
    template <typename F> size_t drain(F&& handle)
    {
        size_t count = 0;
        T value;
        while (pop(value)) {
            handle(value);
            ++count;
        }
        return count;
    }

    // Either thread; exact only when the other side is idle.
    bool empty() const noexcept
    {
        return m_consumer.head.load(std::memory_order_acquire) == m_producer.tail.load(std::memory_order_acquire);
    }
    size_t sizeApprox() const noexcept
    {
        const size_t tail = m_producer.tail.load(std::memory_order_acquire);
        const size_t head = m_consumer.head.load(std::memory_order_acquire);
        return (tail - head) & m_mask;
    }

private:
    static size_t roundUpToPowerOfTwo(size_t n)
    {
        size_t p = 1;
        while (p < n)
            p <<= 1;
        return p;
    }

    // Each side's index and its cached view of the other's sit on their own cache
    // line, so the two threads never write the same line.
    static constexpr size_t kLine = 64;
    struct alignas(kLine) Producer {
        std::atomic<size_t> tail { 0 };
        size_t cachedHead = 0;
    };
    struct alignas(kLine) Consumer {
        std::atomic<size_t> head { 0 };
        size_t cachedTail = 0;
    };

    const size_t m_mask;
    std::unique_ptr<T[]> m_slots;
    Producer m_producer;
    Consumer m_consumer;
};
