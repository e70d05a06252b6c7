/*
 * Turns the keys the model uses into shown names. A set title always wins; otherwise a localized
 * "Track n" or "Bus n" is derived from a channel-pair routing name or from the object's place in
 * the session's lists. route() tries the model's outputs first, then the session's buses, then the
 * pair pattern, and finally localizes the bare name. insert() and automationParameter() build on
 * the same lookups.
 */
#include "KRDisplayNames.h"

#include "KRModel.h"
#include "KRPlugin.h"
#include "KRSoundBus.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "Localization.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>

namespace {

// n of a routing name "bus<2n-1>-<2n>".
std::optional<unsigned> pairNumber(const std::string& name)
{
    // %n stores how many characters matched, so a name with trailing text ("bus5-6x") is refused;
    // the pair must be odd then the next number, e.g. bus5-6 gives first 5, second 6, and (5 + 1)
    // / 2 = 3.
    unsigned first = 0, second = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "bus%u-%u%n", &first, &second, &used) != 2 || size_t(used) != name.size()
        || first == 0 || first % 2 != 1 || second != first + 1)
        return std::nullopt;
    return (first + 1) / 2;
}

std::string numberedBus(unsigned n) { return formatString(localized("Bus %u").c_str(), n); }

// The lists a strip is counted in without a session. Named, so that a conditional
// between them and the session's lists binds to the session's rather than copying them.
const std::vector<std::shared_ptr<KRSoundTrack>> kNoTracks;
const std::vector<std::shared_ptr<KRSoundBus>> kNoBuses;

} // namespace

namespace KRDisplayNames {

std::string untitledTrack(size_t index) { return formatString(localized("Track %zu").c_str(), index + 1); }

std::string bus(const KRSoundSession* session, const KRSoundBus& bus)
{
    if (!bus.title().empty())
        return bus.title();
    if (dynamic_cast<const KRSoundTrack*>(&bus)) {
        // Without a session the empty list is searched, so the track is not found and falls back
        // to index 0, "Track 1".
        const auto& tracks = session ? session->tracks() : kNoTracks;
        const auto found
            = std::find_if(tracks.begin(), tracks.end(), [&](const auto& track) { return track.get() == &bus; });
        return untitledTrack(found == tracks.end() ? 0 : size_t(found - tracks.begin()));
    }
    if (const std::optional<unsigned> n = pairNumber(bus.name()))
        return numberedBus(*n);
    const auto& buses = session ? session->buses() : kNoBuses;
    const auto found = std::find_if(buses.begin(), buses.end(), [&](const auto& each) { return each.get() == &bus; });
    // A bus not in the list is numbered one past the last (with two buses it becomes Bus 3); found
    // at position 0 it is Bus 1.
    return numberedBus(unsigned(found == buses.end() ? buses.size() + 1 : size_t(found - buses.begin()) + 1));
}

std::string route(const KRModel& model, const std::optional<std::string>& name)
{
    if (!name)
        return localized("no output");
    // Outputs are checked first, so a routing name the model knows as an output is never shown as
    // a session bus.
    if (const std::optional<KRUnitInfo> output = model.outputForName(*name))
        return output->title();
    const KRSoundSession* session = model.currentSession().get();
    if (session)
        for (const auto& each : session->buses())
            if (each->name() == *name)
                return bus(session, *each);
    // A pair name with no matching bus in the session, or with no session at all, is still shown
    // by its pair number.
    if (const std::optional<unsigned> n = pairNumber(*name))
        return numberedBus(*n);
    return localized(*name);
}

std::string insert(const KRModel& model, const KRSoundBus& bus, size_t index)
{
    const std::vector<std::string> inserts = bus.inserts();
    if (index >= inserts.size())
        return {};
    const std::optional<KRUnitInfo> effect = model.effectForName(inserts[index]);
    if (!effect || !effect->plugin)
        return localized("(missing)");
    size_t before = 0;
    // Counts the earlier inserts that use the same plug-in object; e.g. inserts reverb, eq, reverb
    // at index 2 give before = 1, shown as the title followed by 2.
    for (size_t i = 0; i < index; ++i)
        if (const std::optional<KRUnitInfo> other = model.effectForName(inserts[i]);
            other && other->plugin == effect->plugin)
            ++before;
    const std::string title = effect->plugin->title();
    return before == 0 ? title : formatString("%s %zu", title.c_str(), before + 1);
}

std::string automationParameter(const KRModel& model, const KRSoundBus& bus, const std::string& parameter)
{
    if (parameter.starts_with(kKRSendParameterPrefix)) {
        std::string text = localized("Aux %@");
        if (const size_t at = text.find("%@"); at != std::string::npos)
            text.replace(at, 2, route(model, parameter.substr(kKRSendParameterPrefix.size())));
        return text;
    }
    const Value* information = bus.informationForParameter(parameter);
    // A parameter the bus has no information for is shown by its raw name.
    return information ? (*information)["Title"].stringValue() : parameter;
}

} // namespace KRDisplayNames
