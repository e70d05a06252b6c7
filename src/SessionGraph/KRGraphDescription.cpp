#include "KRGraphDescription.h"

#include "KRModelNotifications.h"
#include "KRTransportHost.h"
#include "KRUnitRegistry.h"

#include <map>
#include <utility>

KRGraphDescription KRGraphDescription::offline(const KRSoundSession& session, const KRUnitRegistry& registry)
{
    KRGraphDescription description;
    description.sampleRate = double(session.sampleRate());
    description.tracks = session.tracks();
    description.buses = session.buses();
    description.tempo = session.tempo();
    description.timeSignature = session.timeSignature();
    description.quantization = session.quantization();
    const float tempo = float(description.tempo);
    description.makeInput = [&registry, tempo](const std::string& name) { return registry.makeInput(name, tempo); };
    description.makeEffect = [&registry, tempo](const std::string& name) { return registry.makeEffect(name, tempo); };
    return description;
}

void KRGraphDescription::makeUnitsAhead()
{
    using Units = std::map<std::string, std::shared_ptr<VNAudioUnit>>;
    auto inputs = std::make_shared<Units>();
    auto effects = std::make_shared<Units>();
    auto make = [](const auto& maker, Units& units, const std::string& name) {
        if (maker && !units.count(name))
            units.emplace(name, maker(name));
    };
    auto inserts = [&](const KRSoundBus& bus) {
        for (const std::string& name : bus.inserts())
            make(makeEffect, *effects, name);
    };
    for (const auto& track : tracks) {
        // What the factory asks for: a music track's instrument, an armed audio track's
        // input where the graph records.
        if (track->input() && track->type() == KRTrackTypeMusic)
            make(makeEffect, *effects, *track->input());
        else if (track->input() && records)
            make(makeInput, *inputs, *track->input());
        inserts(*track);
    }
    for (const auto& bus : buses)
        inserts(*bus);
    // Each name once: a graph places one unit of an entry.
    auto take = [](const std::shared_ptr<Units>& units) {
        return [units](const std::string& name) -> std::shared_ptr<VNAudioUnit> {
            auto found = units->find(name);
            return found == units->end() ? nullptr : std::exchange(found->second, nullptr);
        };
    };
    makeInput = take(inputs);
    makeEffect = take(effects);
}

KRGraphDescription KRGraphDescription::of(const KRSoundSession& session, KRTransportHost& host)
{
    KRGraphDescription description = offline(session, host.unitRegistry());
    description.masterVolume = host.masterVolume();
    description.metronomeEnabled = host.metronomeEnabled();
    description.records = host.recording() || host.willRecord();
    description.playbackRate = host.playbackRate();
    description.playbackCents = host.playbackCents();
    description.startPosition = [&host] { return host.currentPosition(); };
    description.parametersChanged = [&host](const std::shared_ptr<KRSoundBus>& bus) {
        host.postAsyncNotificationName(
            KRSoundTrackParametersDidChangeNotification, std::static_pointer_cast<void>(bus));
    };
    return description;
}
