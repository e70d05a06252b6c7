/*
 * Implements the base audio unit: its life cycle, its provider and client links, and the message
 * walks that carry unit messages downstream. `messageClients` starts a walk. It pushes a
 * MessageWalk onto a thread-local stack, takes a visited set from the shared pool (or uses one on
 * its own stack), and hands the message to its client. Each `processMessage` finds that walk by
 * sender and message, marks its own client as visited and forwards the message to it, so a unit
 * already reached is skipped. `initialize` sizes the pool from the count of live units, which the
 * constructor and destructor keep.
 */
#include "VNAudioUnit.h"

#include "Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>
#include <vector>

void vnAssertionFailure(const char* function, const char* file, int line, const char* expression)
{
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression, function, file, line);
    std::abort();
}

// ---- Message walks -------------------------------------------------------------
//
// A walk's visited set lives in a slot of a process-wide pool whose per-slot
// capacity is the number of units alive when a graph was last initialised. The pool
// only grows (a larger one replaces it, the old one stays valid for walks still
// holding its slots), so a walk never allocates. When every slot is taken a walk
// falls back to a small set on its own stack.

struct VNAudioUnit::MessageWalk {
    VNAudioUnit* sender;
    uint32_t message;
    // Entries filled in `visited`; `markVisited` appends at this index.
    uint32_t count;
    // Size of `visited`: kStackVisitedCapacity for the stack set, or the pool's per-slot capacity
    // once a slot is claimed.
    uint32_t capacity;
    VNAudioUnit** visited;
    std::atomic<bool>* slot; // released when the walk ends; null for the stack set
};

namespace {

// Depth limit of the thread's walk stack, asserted in messageClients; walks nest when a unit sends
// a message while it is handling another.
constexpr uint32_t kMaxNestedWalks = 16;
constexpr uint32_t kStackVisitedCapacity = 64;

struct WalkStack {
    VNAudioUnit::MessageWalk* walks[kMaxNestedWalks];
    uint32_t depth;
};
// Walks in progress on this thread, innermost last; `depth` counts the filled entries.
__attribute__((tls_model("initial-exec"))) thread_local WalkStack t_walks {};

// kSlots visited sets in one array; slot i starts at i * capacity, and busy[i] marks it as
// claimed.
struct VisitedPool {
    static constexpr uint32_t kSlots = 32;
    explicit VisitedPool(uint32_t units)
        : capacity(units)
        , storage(new VNAudioUnit*[size_t(kSlots) * units])
    {
    }
    const uint32_t capacity;
    std::atomic<bool> busy[kSlots] {};
    std::unique_ptr<VNAudioUnit*[]> storage;
};

// Raised by every constructor and lowered by every destructor; read by initialize to size the
// pool.
std::atomic<size_t> g_liveUnits { 0 };
std::atomic<VisitedPool*> g_pool { nullptr };
// Counted by markVisited each time a full set drops a delivery.
std::atomic<uint64_t> g_droppedDeliveries { 0 };

// Control threads only. Pools are kept for the life of the process.
void reserveVisitedSets(size_t units)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<VisitedPool>> pools;
    std::lock_guard guard(lock);
    VisitedPool* current = g_pool.load(std::memory_order_acquire);
    // The current pool still fits when its capacity reaches `units` itself, not twice it.
    if (current && current->capacity >= units)
        return;
    uint32_t capacity = 64;
    while (capacity < units * 2)
        capacity *= 2;
    pools.push_back(std::make_unique<VisitedPool>(capacity));
    g_pool.store(pools.back().get(), std::memory_order_release);
}

// First fit: a relaxed load skips busy slots cheaply, and the compare-exchange claims one. Its
// acquire pairs with the release in EndWalk. The answer is false when no pool exists yet or all
// kSlots are busy, and the walk then keeps its stack set.
bool claimSlot(VNAudioUnit::MessageWalk& walk)
{
    VisitedPool* pool = g_pool.load(std::memory_order_acquire);
    if (!pool)
        return false;
    for (uint32_t i = 0; i < VisitedPool::kSlots; ++i) {
        if (pool->busy[i].load(std::memory_order_relaxed))
            continue;
        bool expected = false;
        if (pool->busy[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            walk.slot = &pool->busy[i];
            walk.visited = pool->storage.get() + size_t(i) * pool->capacity;
            walk.capacity = pool->capacity;
            return true;
        }
    }
    return false;
}

} // namespace

VNAudioUnit::MessageWalk* VNAudioUnit::currentWalk(VNAudioUnit* sender, uint32_t message)
{
    // Searches from the innermost walk outward.
    for (uint32_t i = t_walks.depth; i > 0; --i) {
        MessageWalk* walk = t_walks.walks[i - 1];
        if (walk->sender == sender && walk->message == message)
            return walk;
    }
    return nullptr;
}

// A linear scan, so a duplicate answers false. A full set also answers false and counts the drop,
// so that unit gets no delivery.
bool VNAudioUnit::markVisited(MessageWalk* walk, VNAudioUnit* unit)
{
    for (uint32_t i = 0; i < walk->count; ++i)
        if (walk->visited[i] == unit)
            return false;
    if (walk->count == walk->capacity) {
        g_droppedDeliveries.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    walk->visited[walk->count++] = unit;
    return true;
}

uint64_t VNAudioUnit::droppedMessageDeliveries() { return g_droppedDeliveries.load(std::memory_order_relaxed); }

VNStatus VNAudioUnit::messageClients(uint32_t message, void* argument)
{
    // Nesting the same sender and message on one thread is a programming error.
    VN_ASSERT(currentWalk(this, message) == nullptr);
    VN_ASSERT(t_walks.depth < kMaxNestedWalks);

    VNAudioUnit* stackVisited[kStackVisitedCapacity];
    // Starts on the stack set; claimSlot swaps in a pool slot when one is free.
    MessageWalk walk { this, message, 0, kStackVisitedCapacity, stackVisited, nullptr };
    claimSlot(walk);
    // Pushed before delivery so every processMessage down the chain can find this walk.
    t_walks.walks[t_walks.depth++] = &walk;
    // Pops the walk and frees its slot whenever messageClients returns.
    struct EndWalk {
        MessageWalk& walk;
        ~EndWalk()
        {
            --t_walks.depth;
            if (walk.slot)
                walk.slot->store(false, std::memory_order_release);
        }
    } endWalk { walk };

    VNAudioUnit* target = client();
    // With no client, nothing is delivered and the result is 0. The sender is passed as both
    // sender and last unit.
    return target ? target->processMessage(message, argument, this, this) : 0;
}

VNStatus VNAudioUnit::processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit*)
{
    MessageWalk* walk = currentWalk(sender, message);
    // processMessage must run inside a walk that messageClients started with this same sender and
    // message.
    VN_ASSERT(walk != nullptr);
    VNAudioUnit* target = client();
    // Stops with 0 at the end of the chain or at a client already visited or dropped.
    if (!target || !markVisited(walk, target))
        return 0;
    return target->processMessage(message, argument, sender, this);
}

// ---- Life cycle ------------------------------------------------------------------

VNAudioUnit::VNAudioUnit() { g_liveUnits.fetch_add(1, std::memory_order_relaxed); }

VNAudioUnit::~VNAudioUnit()
{
    // Calls the base detach directly, so the provider's handleDetach and setClient(nullptr) run
    // before it is released.
    if (m_provider)
        VNAudioUnit::detach(m_provider.get());
    g_liveUnits.fetch_sub(1, std::memory_order_relaxed);
}

std::string VNAudioUnit::description() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    // Falls back to the mangled name unless demangling succeeds (status 0); the buffer from
    // __cxa_demangle is freed after formatting.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    char text[256];
    std::snprintf(
        text, sizeof text, "<%s: %p>", status == 0 && demangled ? demangled : mangled, static_cast<const void*>(this));
    std::free(demangled);
    return text;
}

bool VNAudioUnit::initialize()
{
    if (m_initialized) {
        logLine("%s is already initialized", description().c_str());
        return true;
    }
    // The provider is initialized first, and only if it is not already; its failure leaves this
    // unit uninitialized.
    if (m_provider && !m_provider->initialized() && !m_provider->initialize()) {
        logLine("%s initialization failed", m_provider->description().c_str());
        return false;
    }
    // Sizes the pool for the units alive now; units created later count only at a later
    // initialize.
    reserveVisitedSets(g_liveUnits.load(std::memory_order_relaxed));
    m_initialized = true;
    return true;
}

void VNAudioUnit::uninitialize()
{
    if (!m_initialized) {
        logLine("%s was not initialized on uninitialize", description().c_str());
        return;
    }
    m_initialized = false;
    if (m_provider && m_provider->initialized())
        m_provider->uninitialize();
}

bool VNAudioUnit::start()
{
    if (m_started) {
        logLine("%s is already started", description().c_str());
        return true;
    }
    // A provider that fails to start leaves this unit stopped.
    if (m_provider && !m_provider->running() && !m_provider->start())
        return false;
    m_started = true;
    return true;
}

void VNAudioUnit::stop()
{
    if (!running()) {
        logLine("%s is already stopped", description().c_str());
        return;
    }
    if (m_provider && m_provider->running())
        m_provider->stop();
    m_started = false;
}

bool VNAudioUnit::attach(const std::shared_ptr<VNAudioUnit>& unit)
{
    if (!unit)
        return false;
    // Refuses a second provider, but attaching the current one again reruns its handleAttach.
    if (m_provider && unit != m_provider)
        return false;
    std::shared_ptr<VNAudioUnit> attached = unit->handleAttach(this);
    if (!attached)
        return false;
    m_provider = std::move(attached);
    // The unit handleAttach returned, which may differ from `unit`, becomes the provider and
    // points back at this unit.
    m_provider->setClient(this);
    return true;
}

void VNAudioUnit::detach(VNAudioUnit* unit)
{
    if (!unit || unit != m_provider.get())
        return;
    // Keep the provider alive through its own detach hook.
    std::shared_ptr<VNAudioUnit> provider = std::move(m_provider);
    // With m_provider already empty, a detach reached again from the hook returns at the check
    // above.
    provider->handleDetach(this);
    provider->setClient(nullptr);
}

std::shared_ptr<VNAudioUnit> VNAudioUnit::handleAttach(VNAudioUnit*) { return shared_from_this(); }

void VNAudioUnit::handleDetach(VNAudioUnit*) { }

VNStatus VNAudioUnit::render(AudioBufferList*, uint64_t, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    // Writes no samples: the silence bit alone describes the output.
    return 0;
}

void VNAudioUnit::setOutputStreamFormat(const StreamDescription* format)
{
    m_outputStreamFormat = format ? *format : StreamDescription {};
}

const StreamDescription* VNAudioUnit::outputStreamFormat() const { return &m_outputStreamFormat; }
const std::shared_ptr<VNAudioUnit>& VNAudioUnit::provider() const { return m_provider; }
VNAudioUnit* VNAudioUnit::client() const { return m_client; }
void VNAudioUnit::setClient(VNAudioUnit* client) { m_client = client; }
bool VNAudioUnit::initialized() const { return m_initialized; }
bool VNAudioUnit::running() const { return m_started; }
