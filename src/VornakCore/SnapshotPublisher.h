#pragma once

// The one hand-over point between the thread that edits something and the threads
// that read it while rendering (render thread, offline renderer). The editor builds
// a new immutable snapshot and publishes it with an atomic pointer swap; a reader
// takes the current one inside a read scope, lock-free and without ever freeing.
//
// Reclamation is epoch based: a reader registers in one of two counters chosen by
// the epoch's parity before loading the pointer. `collectRetired` (control thread)
// advances the epoch only when the other parity's readers are gone, and frees a
// retired snapshot once the epoch has moved two steps past its retirement: by then
// every reader that could have loaded it has left its scope. Retired snapshots are
// therefore freed on the control thread only, never on a reader's thread.
//
// Collection is automatic: a publish that retires a snapshot asks the main run loop
// for a 60 Hz timer that calls `collectRetiredSnapshots()` until nothing retired is
// left, then stops. A publisher may also be collected on its own.
//
// Snapshots are freed with no lock held: a snapshot may hold the last reference to
// another publisher, whose destructor leaves the registry.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class SnapshotPublisherBase {
public:
    SnapshotPublisherBase(const SnapshotPublisherBase&) = delete;
    SnapshotPublisherBase& operator=(const SnapshotPublisherBase&) = delete;

    // A retired snapshot no reader can still hold, with what frees it.
    struct Doomed {
        const void* snapshot;
        void (*destroy)(const void*);
    };

    // Control thread. Frees the retired snapshots no reader can still hold; answers
    // how many are left.
    size_t collectRetired();

    // Control thread. Moves the retired snapshots no reader can still hold to doomed,
    // for the caller to free once it holds no lock; answers how many are left.
    virtual size_t takeRetired(std::vector<Doomed>& doomed) = 0;

    // Frees what takeRetired gave; call with no lock held.
    static void destroy(std::vector<Doomed>& doomed);

    // Any thread: moves on after any publisher's snapshot or epoch changed, so that a
    // reader finding the count it saw last knows every publisher is as it left them.
    static uint64_t changes() noexcept { return s_changes.load(std::memory_order_acquire); }

protected:
    SnapshotPublisherBase() = default;
    // Control thread, after a publisher's snapshot or epoch changed.
    static void changed() noexcept { s_changes.fetch_add(1, std::memory_order_seq_cst); }
    virtual ~SnapshotPublisherBase();
    // Enters the registry; the final class calls it last in its constructor, so the
    // timer never reaches a publisher whose state is still being built (publishers are
    // also made on loading queues while the timer runs).
    void joinRegistry();
    // Leaves the registry, so the timer no longer reaches this publisher. A derived
    // destructor calls it first, before the derived state goes; idempotent.
    void leaveRegistry();
    // Any control thread: makes sure the main run loop will collect soon.
    static void requestCollection();

private:
    bool m_registered = false;
    // On a line of its own: every held reader loads it each pass; only edits write it.
    alignas(64) static inline std::atomic<uint64_t> s_changes { 0 };
};

// Control thread (the main-loop timer). Collects every live publisher; answers how
// many retired snapshots are left (readers still hold them).
size_t collectRetiredSnapshots();

template <typename T> class SnapshotPublisher final : public SnapshotPublisherBase {
public:
    // A reader's view of one snapshot; valid until the scope ends. Any thread, never
    // allocates, never blocks. Scopes nest and may be held by several threads.
    class ReadScope {
    public:
        ReadScope(ReadScope&& other) noexcept
            : m_counter(std::exchange(other.m_counter, nullptr))
            , m_value(other.m_value)
        {
        }
        ReadScope& operator=(ReadScope&&) = delete;
        ~ReadScope()
        {
            if (m_counter)
                m_counter->fetch_sub(1, std::memory_order_release);
        }
        const T* get() const noexcept { return m_value; }
        const T& operator*() const noexcept { return *m_value; }
        const T* operator->() const noexcept { return m_value; }
        explicit operator bool() const noexcept { return m_value != nullptr; }

    private:
        friend class SnapshotPublisher;
        ReadScope(std::atomic<uint64_t>* counter, const T* value)
            : m_counter(counter)
            , m_value(value)
        {
        }
        std::atomic<uint64_t>* m_counter;
        const T* m_value;
    };

    // A reader that keeps its snapshot from one pass to the next (a track's player, cycle
    // after cycle). `refresh` reads anew only when a snapshot was published or the
    // collector moved its epoch on since the last read, so an unchanged pass costs two
    // loads and no write; the snapshot held stays valid until the next refresh or
    // release, and a retired one is freed at most one refresh after it would be behind a
    // ReadScope. One thread at a time. Release it when no refresh will follow for a
    // while (a stopped graph): until then the collector cannot free what was retired.
    class HeldRead {
    public:
        HeldRead() = default;
        HeldRead(const HeldRead&) = delete;
        HeldRead& operator=(const HeldRead&) = delete;
        ~HeldRead() { release(); }

        // Never allocates, never blocks. Answers whether the snapshot now held is
        // another one than before (a first read included).
        bool refresh(const SnapshotPublisher& publisher) noexcept
        {
            if (holdsCurrent(publisher))
                return false;
            // Register anew before letting the old registration go: the old snapshot
            // cannot be freed, so an equal pointer is the same snapshot.
            const uint64_t changes = SnapshotPublisherBase::changes();
            std::atomic<uint64_t>* counter;
            uint64_t epoch;
            for (;;) {
                epoch = publisher.m_epoch.load(std::memory_order_seq_cst);
                counter = &publisher.m_readers[epoch & 1];
                counter->fetch_add(1, std::memory_order_seq_cst);
                if (publisher.m_epoch.load(std::memory_order_seq_cst) == epoch)
                    break;
                counter->fetch_sub(1, std::memory_order_release);
            }
            const T* value = publisher.m_current.load(std::memory_order_seq_cst);
            const bool changed = !m_counter || m_publisher != &publisher || value != m_value;
            release();
            m_publisher = &publisher;
            m_counter = counter;
            m_epoch = epoch;
            m_value = value;
            m_changes = changes;
            return changed;
        }
        // As above, except that once a snapshot of `publisher` is held and `keep` is set, it
        // is kept whatever is published after (a render of the session as it was).
        bool refresh(const SnapshotPublisher& publisher, bool keep) noexcept
        {
            if (keep && m_counter && m_publisher == &publisher)
                return false;
            return refresh(publisher);
        }
        const T* get() const noexcept { return m_value; }
        // Whether the snapshot held is still the publisher's current one: what a
        // refresh would answer false for, without registering anything.
        bool holdsCurrent(const SnapshotPublisher& publisher) const noexcept
        {
            return m_publisher == &publisher && holdsCurrent();
        }
        // The same for the publisher last read.
        bool holdsCurrent() const noexcept
        {
            if (!m_counter)
                return false;
            // Nothing anywhere changed since: no need to look at the publisher itself.
            const uint64_t changes = SnapshotPublisherBase::changes();
            if (changes == m_changes)
                return true;
            if (m_publisher->m_epoch.load(std::memory_order_acquire) != m_epoch
                || m_publisher->m_current.load(std::memory_order_acquire) != m_value)
                return false;
            m_changes = changes; // what changed was another publisher's
            return true;
        }
        void release() noexcept
        {
            if (m_counter)
                m_counter->fetch_sub(1, std::memory_order_release);
            m_counter = nullptr;
            m_value = nullptr;
            m_publisher = nullptr;
        }

    private:
        const SnapshotPublisher* m_publisher = nullptr;
        std::atomic<uint64_t>* m_counter = nullptr;
        const T* m_value = nullptr;
        uint64_t m_epoch = 0;
        mutable uint64_t m_changes = 0; // the count of changes the snapshot held was current at
    };

    explicit SnapshotPublisher(std::unique_ptr<const T> initial = nullptr)
        : m_current(initial.release())
    {
        joinRegistry();
    }
    // Control thread, once no reader can be inside a scope (the graph is stopped).
    ~SnapshotPublisher() override
    {
        leaveRegistry();
        delete m_current.load(std::memory_order_relaxed);
        for (auto& retired : m_retired)
            delete retired.snapshot;
    }

    // Any thread.
    ReadScope read() const noexcept
    {
        for (;;) {
            const uint64_t epoch = m_epoch.load(std::memory_order_seq_cst);
            auto& counter = m_readers[epoch & 1];
            counter.fetch_add(1, std::memory_order_seq_cst);
            if (m_epoch.load(std::memory_order_seq_cst) == epoch)
                return ReadScope(&counter, m_current.load(std::memory_order_seq_cst));
            // The epoch moved between the two loads: register again under the new one.
            counter.fetch_sub(1, std::memory_order_release);
        }
    }

    // Control thread (the editing thread). The previous snapshot is retired, not freed.
    void publish(std::unique_ptr<const T> next)
    {
        {
            std::lock_guard lock(m_retireLock);
            m_retired.reserve(m_retired.size() + 1);
            const T* previous = m_current.exchange(next.release(), std::memory_order_seq_cst);
            changed();
            if (!previous)
                return;
            m_retired.push_back({ previous, m_epoch.load(std::memory_order_seq_cst) });
        }
        requestCollection();
    }
    void publish(T&& next) { publish(std::make_unique<const T>(std::move(next))); }

    // The editing thread's own view of the latest snapshot (only it publishes, and
    // nothing frees the current one, so it needs no scope).
    const T* latest() const noexcept { return m_current.load(std::memory_order_acquire); }

    size_t takeRetired(std::vector<Doomed>& doomed) override
    {
        std::lock_guard lock(m_retireLock);
        if (m_retired.empty())
            return 0;
        tryAdvanceEpoch();
        tryAdvanceEpoch();
        const uint64_t epoch = m_epoch.load(std::memory_order_seq_cst);
        size_t kept = 0;
        for (auto& retired : m_retired) {
            if (retired.epoch + 2 <= epoch)
                doomed.push_back(
                    { retired.snapshot, [](const void* snapshot) { delete static_cast<const T*>(snapshot); } });
            else
                m_retired[kept++] = retired;
        }
        m_retired.resize(kept);
        return kept;
    }

    // Control thread: snapshots retired and not yet freed.
    size_t retiredCount() const
    {
        std::lock_guard lock(m_retireLock);
        return m_retired.size();
    }

private:
    struct Retired {
        const T* snapshot;
        uint64_t epoch;
    };

    void tryAdvanceEpoch()
    {
        const uint64_t epoch = m_epoch.load(std::memory_order_seq_cst);
        // Readers registered under epoch - 1 share the next epoch's counter.
        if (m_readers[(epoch + 1) & 1].load(std::memory_order_seq_cst) == 0) {
            m_epoch.store(epoch + 1, std::memory_order_seq_cst);
            changed();
        }
    }

    // Readers load the pointer and the epoch on every read and write their counter:
    // the counters get a cache line of their own, so that counting never evicts the
    // line the other readers load from.
    static constexpr size_t kLine = 64;
    alignas(kLine) std::atomic<const T*> m_current;
    std::atomic<uint64_t> m_epoch { 0 };
    alignas(kLine) mutable std::atomic<uint64_t> m_readers[2] {};
    alignas(kLine) mutable std::mutex m_retireLock; // control threads only: publish against collect
    std::vector<Retired> m_retired;
};
