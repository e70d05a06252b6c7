#pragma once

// One mix parameter of a track or bus (its volume, a pan, a send level): the one place its
// value lives. The screens set it through the model, which announces the change; the
// graphs that play the track are handed the object when they are built and read it every
// cycle, so a move is heard from the next cycle on; automation playing in real time
// writes the same object from the render thread, and the graph's main-loop drain
// announces what it moved. A graph that must not follow later moves (an export) works
// from a frozen copy made when it was built.
//
// Owned by its track or bus and shared with the graphs that read it, so a graph never
// outlives the object it reads, whatever happens to the track meanwhile.
//
// Threads: any thread; no allocation or lock but in `frozenCopy`.

#include <atomic>
#include <memory>
#include <string>

class KRParameter {
public:
    // `name` is the parameter's automation name ("volume", "leftPan", "volumeForSend:bus1-2").
    KRParameter(std::string name, float value);
    KRParameter(const KRParameter&) = delete;
    KRParameter& operator=(const KRParameter&) = delete;

    // The range a level (a volume, a send level) has on the faders and knobs that set it.
    static constexpr float kMinimumLevel = 0.0f;
    static constexpr float kMaximumLevel = 1.0f;

    const std::string& name() const noexcept { return m_name; }

    float value() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void setValue(float value) noexcept { m_value.store(value, std::memory_order_relaxed); }
    // What value() reads, for a unit that reads it itself (a mixer input that follows it).
    const std::atomic<float>& valueSource() const noexcept { return m_value; }

    // Render thread: automation moved the value; true when it differs from what was set.
    bool setAutomatedValue(float value) noexcept;
    // Main thread: whether automation moved the value since the last call.
    bool takeAutomatedChange() noexcept { return m_automated.exchange(false, std::memory_order_acquire); }

    // A parameter of the same name holding the value as it stands now, which nothing else
    // writes. Control thread.
    std::shared_ptr<KRParameter> frozenCopy() const;

private:
    const std::string m_name;
    std::atomic<float> m_value;
    std::atomic<bool> m_automated { false };
};
