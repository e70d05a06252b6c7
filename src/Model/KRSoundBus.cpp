/*
 * Keeps a mix bus's routing, levels, sends and automation on the main thread, and hands the render
 * thread read-only copies. Volume, pans and each send level are shared KRParameter objects. Sends
 * live in a map keyed by bus name, and each send also has an automation parameter named with
 * kKRSendParameterPrefix. Every edit of automation parameters, marks or enabled flags ends in
 * publishAutomation, which bumps the change counter and publishes a whole KRAutomationSnapshot, so
 * readers only ever see complete states. Marks are clamped through storedMark and kept in
 * ascending order with one mark per time, which the binary searches in KRAutomationValueAt and
 * addAutomationMark rely on.
 */
#include "KRSoundBus.h"

#include "Localization.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// A mark as a session file stores it (KRStoredValues): its time within the day, its
// value within 0 .. 1; none for a time that is not a number.
std::optional<KRAutomationMark> storedMark(const KRAutomationMark& mark)
{
    // A NaN time has no place in the ascending order, so the mark is refused rather than clamped;
    // the value is left to nearest().
    if (std::isnan(mark.time))
        return std::nullopt;
    // Rounding happens before any comparison, so equal times are detected on the stored values:
    // two inputs that store as the same time collapse into one mark.
    return KRAutomationMark { float(KRStoredValues::kMarkTime.nearest(mark.time)),
        float(KRStoredValues::kMarkValue.nearest(mark.value)) };
}

} // namespace

float KRAutomationValueAt(const KRAutomationMark* marks, size_t count, double time) noexcept
{
    // Null or empty marks give NaN instead of a value, the same answer as for an unknown
    // parameter.
    if (!marks || count == 0)
        return std::numeric_limits<float>::quiet_NaN();
    const KRAutomationMark* end = marks + count;
    // The first mark later than time; the value holds before the first and after the last.
    const KRAutomationMark* later
        = std::upper_bound(marks, end, time, [](double t, const KRAutomationMark& mark) { return t < mark.time; });
    // Worked example: with marks (1 s, 0) and (3 s, 1), time 2 finds later = the mark at 3 and
    // before = the mark at 1, giving 0 + (2 − 1) × (1 − 0) / (3 − 1) = 0.5. Time 0 gives 0, and
    // time 5 gives 1.
    return KRAutomationValueBefore(marks, end, later, time);
}

// Linear search by name that compares against the string_view directly, so no temporary string is
// built.
const KRAutomationSnapshot::Parameter* KRAutomationSnapshot::find(std::string_view name) const noexcept
{
    for (const Parameter& parameter : parameters)
        if (parameter.name == name)
            return &parameter;
    return nullptr;
}

float KRAutomationSnapshot::valueAt(std::string_view name, double time) const noexcept
{
    const Parameter* parameter = find(name);
    return parameter ? KRAutomationValueAt(parameter->marks.data(), parameter->marks.size(), time)
                     : std::numeric_limits<float>::quiet_NaN();
}

// Volume starts at unity gain and both pans start centred. Each addAutomationParameter call
// publishes, so the snapshot already lists all three built-in parameters when construction ends.
KRSoundBus::KRSoundBus()
    : m_volume(std::make_shared<KRParameter>(std::string(kKRVolumeParameter), 1.0f))
    , m_leftPan(std::make_shared<KRParameter>(std::string(kKRLeftPanParameter), 0.0f))
    , m_rightPan(std::make_shared<KRParameter>(std::string(kKRRightPanParameter), 0.0f))
{
    addAutomationParameter(std::string(kKRVolumeParameter), localized("Volume"));
    addAutomationParameter(std::string(kKRLeftPanParameter), localized("Pan(Left)"));
    addAutomationParameter(std::string(kKRRightPanParameter), localized("Pan(Right)"));
}

KRSoundBus::~KRSoundBus() = default;

void KRSoundBus::setOutput(std::optional<std::string> output)
{
    m_output = std::move(output);
    // sendParameter answers the output's name with the bus volume, so a stored send level under
    // that name could never be reached.
    if (m_output)
        m_sendLevels.erase(*m_output);
}

std::vector<std::string> KRSoundBus::sends() const
{
    std::vector<std::string> names;
    // The map is ordered, so the names come back sorted.
    for (const auto& [name, level] : m_sendLevels)
        names.push_back(name);
    return names;
}

void KRSoundBus::setSends(const std::vector<std::string>& sends)
{
    // The first pass drops every send not listed, together with its automation parameter and
    // marks; erase returns the next iterator, so the walk continues.
    for (auto it = m_sendLevels.begin(); it != m_sendLevels.end();) {
        if (std::find(sends.begin(), sends.end(), it->first) == sends.end()) {
            removeAutomationParameter(std::string(kKRSendParameterPrefix) + it->first);
            it = m_sendLevels.erase(it);
        } else {
            ++it;
        }
    }
    // The second pass adds only names the map lacks, so a kept send's level and marks are
    // untouched, and a name listed twice is added once.
    for (const std::string& bus : sends) {
        if (m_sendLevels.count(bus))
            continue;
        m_sendLevels[bus] = std::make_shared<KRParameter>(std::string(kKRSendParameterPrefix) + bus, 1.0f);
        // Only the first %@ in the localized template is replaced by the bus name; a template
        // without one is used as it stands.
        std::string text = localized("Aux %@");
        const size_t at = text.find("%@");
        if (at != std::string::npos)
            text.replace(at, 2, bus);
        addAutomationParameter(std::string(kKRSendParameterPrefix) + bus, text);
    }
}

// The output's name goes to setVolume, which clamps on its own. Other names are clamped here, and
// a name with no level yet gets one through operator[], but no automation parameter.
void KRSoundBus::setVolumeForSend(float volume, const std::string& bus)
{
    if (m_output && *m_output == bus) {
        setVolume(volume);
        return;
    }
    volume = float(KRStoredValues::kLevel.nearest(volume));
    std::shared_ptr<KRParameter>& level = m_sendLevels[bus];
    if (level)
        level->setValue(volume);
    else
        level = std::make_shared<KRParameter>(std::string(kKRSendParameterPrefix) + bus, volume);
}

float KRSoundBus::volumeForSend(const std::string& bus) const
{
    const std::shared_ptr<KRParameter> level = sendParameter(bus);
    return level ? level->value() : 0.0f;
}

std::shared_ptr<KRParameter> KRSoundBus::sendParameter(const std::string& bus) const
{
    if (m_output && *m_output == bus)
        return m_volume;
    const auto found = m_sendLevels.find(bus);
    return found == m_sendLevels.end() ? nullptr : found->second;
}

// Linear by name; names are unique because addAutomationParameter refuses one that exists.
KRSoundBus::Parameter* KRSoundBus::findParameter(std::string_view name)
{
    for (Parameter& parameter : m_parameters)
        if (parameter.name == name)
            return &parameter;
    return nullptr;
}

const KRSoundBus::Parameter* KRSoundBus::findParameter(std::string_view name) const
{
    // The non-const overload changes nothing, so casting away const here only shares the search.
    return const_cast<KRSoundBus*>(this)->findParameter(name);
}

std::vector<std::string> KRSoundBus::automationParameters() const
{
    std::vector<std::string> names;
    for (const Parameter& parameter : m_parameters)
        names.push_back(parameter.name);
    return names;
}

bool KRSoundBus::addAutomationParameter(const std::string& name, const std::string& title)
{
    if (findParameter(name))
        return false;
    Value information = Value::Dictionary {};
    information.set("Title", title);
    information.set("Enabled", 0);
    // Sends' parameters stand in the order of their bus names, as the sends do, whatever
    // order they were added in: a session saved, reopened and saved again gives the
    // same files.
    auto at = m_parameters.end();
    // Example: with sends "volumeForSend:a" and "volumeForSend:c" present, adding
    // "volumeForSend:b" finds c as later and goes before it. Adding "volumeForSend:d" finds no
    // later send and goes right after the last send, since lastSend.base() points past it. The
    // first send of all, or any other name, is appended at the end.
    if (name.starts_with(kKRSendParameterPrefix)) {
        auto isSend = [](const Parameter& parameter) { return parameter.name.starts_with(kKRSendParameterPrefix); };
        const auto later = std::find_if(m_parameters.begin(), m_parameters.end(),
            [&](const Parameter& parameter) { return isSend(parameter) && parameter.name > name; });
        const auto lastSend = std::find_if(m_parameters.rbegin(), m_parameters.rend(), isSend);
        at = later != m_parameters.end() ? later : lastSend != m_parameters.rend() ? lastSend.base() : at;
    }
    m_parameters.insert(at, { name, std::move(information), {} });
    publishAutomation();
    return true;
}

void KRSoundBus::removeAutomationParameter(const std::string& name)
{
    // remove_if then erase. removed equals end when no parameter has the name, and then nothing is
    // published.
    const auto removed = std::remove_if(
        m_parameters.begin(), m_parameters.end(), [&](const Parameter& parameter) { return parameter.name == name; });
    if (removed == m_parameters.end())
        return;
    m_parameters.erase(removed, m_parameters.end());
    publishAutomation();
}

bool KRSoundBus::addAutomationMark(const KRAutomationMark& given, const std::string& name)
{
    Parameter* parameter = findParameter(name);
    const std::optional<KRAutomationMark> stored = storedMark(given);
    if (!parameter || !stored)
        return false;
    const KRAutomationMark& mark = *stored;
    auto& marks = parameter->marks;
    // lower_bound finds the first mark not earlier than the stored time. An equal time there is
    // replaced in place, so a replacement never counts against kMaxAutomationMarks; a new time
    // past the limit is refused before anything is published.
    auto at = std::lower_bound(
        marks.begin(), marks.end(), mark.time, [](const KRAutomationMark& m, float t) { return m.time < t; });
    if (at != marks.end() && at->time == mark.time)
        at->value = mark.value;
    else if (marks.size() >= kMaxAutomationMarks)
        return false;
    else
        marks.insert(at, mark);
    publishAutomation();
    return true;
}

bool KRSoundBus::setAutomationMarks(const std::string& name, std::vector<KRAutomationMark> marks)
{
    Parameter* parameter = findParameter(name);
    if (!parameter)
        return false;
    // Truncation happens before NaN marks are dropped, so the marks kept are the first
    // kMaxAutomationMarks as given, not as sorted.
    const bool whole = marks.size() <= kMaxAutomationMarks;
    if (!whole)
        marks.resize(kMaxAutomationMarks);
    std::erase_if(marks, [](const KRAutomationMark& mark) { return std::isnan(mark.time); });
    // The dereference holds because NaN times were just erased, and that is the only case in which
    // storedMark gives none.
    for (KRAutomationMark& mark : marks)
        mark = *storedMark(mark);
    // stable_sort keeps the given order among equal times, so the loop below, which overwrites the
    // value, ends with the last one given. Example: (2, 0.1), (1, 0.5), (2, 0.9) sorts to (1,
    // 0.5), (2, 0.1), (2, 0.9) and yields (1, 0.5), (2, 0.9).
    std::stable_sort(marks.begin(), marks.end(),
        [](const KRAutomationMark& a, const KRAutomationMark& b) { return a.time < b.time; });
    // Of equal times the last given stays, as when the marks are added one by one.
    std::vector<KRAutomationMark> unique;
    unique.reserve(marks.size());
    for (const KRAutomationMark& mark : marks)
        if (!unique.empty() && unique.back().time == mark.time)
            unique.back().value = mark.value;
        else
            unique.push_back(mark);
    parameter->marks = std::move(unique);
    publishAutomation();
    return whole;
}

void KRSoundBus::removeAutomationMark(const KRAutomationMark& mark, const std::string& name)
{
    Parameter* parameter = findParameter(name);
    if (!parameter)
        return;
    auto& marks = parameter->marks;
    // The time is compared exactly as given, without passing it through storedMark, using a linear
    // scan.
    const auto at
        = std::find_if(marks.begin(), marks.end(), [&](const KRAutomationMark& m) { return m.time == mark.time; });
    if (at == marks.end())
        return;
    marks.erase(at);
    publishAutomation();
}

void KRSoundBus::removeAutomationMarkAtIndex(size_t index, const std::string& name)
{
    Parameter* parameter = findParameter(name);
    if (!parameter || index >= parameter->marks.size())
        return;
    parameter->marks.erase(parameter->marks.begin() + std::ptrdiff_t(index));
    publishAutomation();
}

bool KRSoundBus::setAutomationMarkAtIndex(size_t index, const KRAutomationMark& given, const std::string& name)
{
    Parameter* parameter = findParameter(name);
    const std::optional<KRAutomationMark> stored = storedMark(given);
    if (!parameter || index >= parameter->marks.size() || !stored)
        return false;
    const KRAutomationMark& mark = *stored;
    auto& marks = parameter->marks;
    // Neighbours must stay strictly earlier and later, so the order stays ascending with one mark
    // per time and no re-sort is needed. Example: with marks at 1, 2 and 3 s, moving index 1 to
    // 2.5 passes, and moving it to 3 fails because it meets the next mark.
    if ((index > 0 && !(marks[index - 1].time < mark.time))
        || (index + 1 < marks.size() && !(mark.time < marks[index + 1].time)))
        return false;
    marks[index] = mark;
    publishAutomation();
    return true;
}

std::vector<KRAutomationMark> KRSoundBus::automationMarksCopy(const std::string& name) const
{
    const Parameter* parameter = findParameter(name);
    // Returned by value, so the caller's vector is unaffected by later edits, unlike the pointer
    // from automationMarks.
    return parameter ? parameter->marks : std::vector<KRAutomationMark> {};
}

size_t KRSoundBus::countOfAutomationMarks(const std::string& name) const
{
    const Parameter* parameter = findParameter(name);
    return parameter ? parameter->marks.size() : 0;
}

const KRAutomationMark* KRSoundBus::automationMarks(const std::string& name) const
{
    const Parameter* parameter = findParameter(name);
    return parameter ? parameter->marks.data() : nullptr;
}

float KRSoundBus::valueOfAutomationParameter(const std::string& name, double time) const
{
    const Parameter* parameter = findParameter(name);
    return parameter ? KRAutomationValueAt(parameter->marks.data(), parameter->marks.size(), time)
                     : std::numeric_limits<float>::quiet_NaN();
}

const Value* KRSoundBus::informationForParameter(const std::string& name) const
{
    const Parameter* parameter = findParameter(name);
    return parameter ? &parameter->information : nullptr;
}

void KRSoundBus::setAutomationParameterEnabled(const std::string& name, bool enabled)
{
    Parameter* parameter = findParameter(name);
    if (!parameter)
        return;
    parameter->information.set("Enabled", enabled);
    publishAutomation();
}

bool KRSoundBus::isAutomationParameterEnabled(const std::string& name) const
{
    const Parameter* parameter = findParameter(name);
    // An unknown name reads false.
    return parameter && parameter->information["Enabled"].boolValue();
}

void KRSoundBus::publishAutomation()
{
    // A relaxed increment: the count only tells editors that something changed, and orders no
    // other memory.
    m_automationChanges.fetch_add(1, std::memory_order_relaxed);
    // The snapshot copies every parameter's marks, so each edit costs time in proportion to all
    // marks of the bus, up to kMaxAutomationMarks per parameter; in return the render thread never
    // touches the editable vectors.
    KRAutomationSnapshot snapshot;
    snapshot.parameters.reserve(m_parameters.size());
    for (const Parameter& parameter : m_parameters)
        snapshot.parameters.push_back(
            { parameter.name, parameter.information["Enabled"].boolValue(), parameter.marks });
    m_automationPublisher.publish(std::move(snapshot));
}
