#pragma once

// A mix bus of a session: source, inserted effects, destination, level and pan, mute
// and solo, send levels to other buses, and automation curves of its parameters.
//
// Main-thread objects. Volume, pans and send levels are parameter objects (KRParameter)
// the bus owns and the graphs playing it share: a graph reads them every cycle, and
// automation playing in real time writes them from the render thread. Mute and solo are
// atomics, so a thread that renders may read them while the main thread sets them. The
// automation marks the render thread reads are published as an immutable snapshot after
// every change (automationSnapshot()); the render thread never sees the editable arrays.
//
// Names: "no input" and "no output" are absent optionals, so they never equal each other
// nor any real name. Automation marks are kept per parameter under its full name.

#include "AudioTypes.h"
#include "KRColor.h"
#include "KRParameter.h"
#include "KRStoredValues.h"
#include "SnapshotPublisher.h"
#include "Value.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An automation point: seconds from the session start, and the parameter's value there.
struct KRAutomationMark {
    float time = 0;
    float value = 0;
    bool operator==(const KRAutomationMark&) const = default;
};
static_assert(sizeof(KRAutomationMark) == 8);

// Parameter names stored in session files.
inline constexpr std::string_view kKRVolumeParameter = "volume";
inline constexpr std::string_view kKRLeftPanParameter = "leftPan";
inline constexpr std::string_view kKRRightPanParameter = "rightPan";
inline constexpr std::string_view kKRSendParameterPrefix = "volumeForSend:";

// What the render thread reads of a bus's automation: every parameter with its marks.
struct KRAutomationSnapshot {
    struct Parameter {
        std::string name;
        bool enabled = false;
        std::vector<KRAutomationMark> marks; // ascending time, one mark per time
    };
    std::vector<Parameter> parameters;

    // Any thread; no allocation. Null when the parameter is unknown.
    const Parameter* find(std::string_view name) const noexcept;
    // Linear between marks, the first value before the first mark, the last after the
    // last; NaN for an unknown parameter or one without marks.
    float valueAt(std::string_view name, double time) const noexcept;
};

// The interpolation shared by the editors' reads and the render thread's.
float KRAutomationValueAt(const KRAutomationMark* marks, size_t count, double time) noexcept;
// The same for a reader that walks the marks itself: `later` is the first mark later
// than `time` in [marks, end), `end` when none is; the marks are not empty.
inline float KRAutomationValueBefore(
    const KRAutomationMark* marks, const KRAutomationMark* end, const KRAutomationMark* later, double time) noexcept
{
    if (later == end)
        return end[-1].value;
    if (later == marks)
        return later->value;
    const KRAutomationMark& before = later[-1];
    return float(double(before.value)
        + (time - double(before.time)) * (double(later->value) - double(before.value))
            / (double(later->time) - double(before.time)));
}

class KRSoundBus {
public:
    KRSoundBus();
    virtual ~KRSoundBus();
    KRSoundBus(const KRSoundBus&) = delete;
    KRSoundBus& operator=(const KRSoundBus&) = delete;

    // Routing name, unique in the session (buses "bus1-2"..., tracks a UUID string).
    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }

    // The source feeding it: an input of the model or an instrument or input plug-in.
    const std::optional<std::string>& input() const { return m_input; }
    void setInput(std::optional<std::string> input) { m_input = std::move(input); }
    // The bus it feeds, or "output" for the main output. Also drops a send of that name
    // (a bus does not send to its own output); the send's parameter stays.
    const std::optional<std::string>& output() const { return m_output; }
    void setOutput(std::optional<std::string> output);

    // Effect instance names, in signal order.
    const std::vector<std::string>& inserts() const { return m_inserts; }
    void setInserts(std::vector<std::string> inserts) { m_inserts = std::move(inserts); }

    // Linear gain 0 .. 1, and pans -1 (left) .. +1 (right): the values of the parameters
    // below, held to what a session file stores (KRStoredValues: the nearest value
    // within; NaN gives 0). Any thread.
    float volume() const { return m_volume->value(); }
    void setVolume(float volume) { m_volume->setValue(float(KRStoredValues::kLevel.nearest(volume))); }
    float leftPan() const { return m_leftPan->value(); }
    void setLeftPan(float pan) { m_leftPan->setValue(float(KRStoredValues::kPan.nearest(pan))); }
    float rightPan() const { return m_rightPan->value(); }
    void setRightPan(float pan) { m_rightPan->setValue(float(KRStoredValues::kPan.nearest(pan))); }
    // The parameter objects themselves, for the graphs. Never null; the same object for
    // the bus's life.
    const std::shared_ptr<KRParameter>& volumeParameter() const { return m_volume; }
    const std::shared_ptr<KRParameter>& leftPanParameter() const { return m_leftPan; }
    const std::shared_ptr<KRParameter>& rightPanParameter() const { return m_rightPan; }
    bool muted() const { return m_muted.load(std::memory_order_relaxed); }
    void setMuted(bool muted) { m_muted.store(muted, std::memory_order_relaxed); }
    bool solo() const { return m_solo.load(std::memory_order_relaxed); }
    void setSolo(bool solo) { m_solo.store(solo, std::memory_order_relaxed); }

    const std::optional<KRColor>& color() const { return m_color; }
    void setColor(std::optional<KRColor> color) { m_color = color; }

    // The bus's own copy; setFormat(nullptr) clears it to all zero.
    const StreamDescription* format() const { return &m_format; }
    void setFormat(const StreamDescription* format) { m_format = format ? *format : StreamDescription {}; }

    // Sends: bus routing names with a level each.
    std::vector<std::string> sends() const;
    // New names get a level parameter at 1.0 and their "volumeForSend:" automation
    // parameter; names missing from sends lose both (marks included; a graph holding the
    // level keeps it, and nothing writes it any more); others keep their level.
    void setSends(const std::vector<std::string>& sends);
    // On the output's name these are the bus volume.
    void setVolumeForSend(float volume, const std::string& bus);
    float volumeForSend(const std::string& bus) const; // 0 when none is stored
    // The level parameter of the send to `bus` (the volume's on the output's name); null
    // when there is none.
    std::shared_ptr<KRParameter> sendParameter(const std::string& bus) const;

    // Automation -----------------------------------------------------------------
    std::vector<std::string> automationParameters() const;
    // The same names one by one, without a copy (drawing reads them every frame).
    std::size_t automationParameterCount() const { return m_parameters.size(); }
    const std::string& automationParameterName(std::size_t index) const { return m_parameters[index].name; }
    // False when the name exists. New parameters are disabled and have no marks.
    bool addAutomationParameter(const std::string& name, const std::string& title);
    void removeAutomationParameter(const std::string& name);
    // Marks are held to what a session file stores (KRStoredValues): a time within a day
    // of 0 and a value within 0 .. 1, each brought to the nearest within.
    //
    // Inserts in time order; a mark at an existing time replaces that value. False for an
    // unknown parameter or a time that is not a number.
    bool addAutomationMark(const KRAutomationMark& mark, const std::string& name);
    // The most marks one parameter holds; a mark past it is refused.
    static constexpr size_t kMaxAutomationMarks = 100'000;
    // Replaces the parameter's marks with `marks` (any order; the last of equal times
    // wins; a time that is not a number is dropped), published once. Past
    // kMaxAutomationMarks the rest are refused: false then, with the first ones kept.
    bool setAutomationMarks(const std::string& name, std::vector<KRAutomationMark> marks);
    // Removes the mark at mark.time, if any.
    void removeAutomationMark(const KRAutomationMark& mark, const std::string& name);
    void removeAutomationMarkAtIndex(size_t index, const std::string& name);
    // Moves the mark at index to mark, published once. False, changing nothing, for an unknown
    // parameter, an index out of range, a time that is not a number or one that would leave the
    // mark's place between its neighbours (or meet one of them).
    bool setAutomationMarkAtIndex(size_t index, const KRAutomationMark& mark, const std::string& name);
    // A copy of the parameter's marks; empty for an unknown parameter.
    std::vector<KRAutomationMark> automationMarksCopy(const std::string& name) const;
    size_t countOfAutomationMarks(const std::string& name) const;
    // Valid until that parameter's marks next change; null for an unknown parameter.
    const KRAutomationMark* automationMarks(const std::string& name) const;
    float valueOfAutomationParameter(const std::string& name, double time) const;
    // {"Title": text, "Enabled": flag}; null when unknown.
    const Value* informationForParameter(const std::string& name) const;
    void setAutomationParameterEnabled(const std::string& name, bool enabled);
    bool isAutomationParameterEnabled(const std::string& name) const;

    // Counts the changes of the parameters, their marks and flags (what the editors draw of
    // them).
    std::uint64_t automationChangeCount() const { return m_automationChanges.load(std::memory_order_relaxed); }

    // Any thread, no allocation: the marks as last published by the main thread.
    SnapshotPublisher<KRAutomationSnapshot>::ReadScope automationSnapshot() const noexcept
    {
        return m_automationPublisher.read();
    }
    // For readers that keep a snapshot across passes (SnapshotPublisher::HeldRead).
    const SnapshotPublisher<KRAutomationSnapshot>& automationPublisher() const noexcept
    {
        return m_automationPublisher;
    }

protected:
    struct Parameter {
        std::string name;
        Value information; // {"Title", "Enabled"}
        std::vector<KRAutomationMark> marks;
    };
    Parameter* findParameter(std::string_view name);
    const Parameter* findParameter(std::string_view name) const;
    void publishAutomation();

private:
    std::string m_name;
    std::string m_title;
    std::optional<std::string> m_input;
    std::optional<std::string> m_output;
    std::vector<std::string> m_inserts;
    const std::shared_ptr<KRParameter> m_volume;
    const std::shared_ptr<KRParameter> m_leftPan;
    const std::shared_ptr<KRParameter> m_rightPan;
    std::atomic<bool> m_muted { false };
    std::atomic<bool> m_solo { false };
    std::optional<KRColor> m_color;
    StreamDescription m_format;
    std::map<std::string, std::shared_ptr<KRParameter>> m_sendLevels;
    std::vector<Parameter> m_parameters; // in the order they were added
    SnapshotPublisher<KRAutomationSnapshot> m_automationPublisher;
    std::atomic<std::uint64_t> m_automationChanges { 0 }; // a session opened in the background sets marks
};
