/*
 * Builds graph descriptions: one copies a session's mix for offline rendering, and another adds
 * the host's transport state and announcement hooks on top of it.
 */
#include "KRGraphDescription.h"

#include "KRModelNotifications.h"
#include "KRTransportHost.h"
#include "KRUnitRegistry.h"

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
    // The registry is captured by reference, so the description must not outlive it; the tempo is
    // fixed at the value it had when the description was built.
    description.makeInput = [&registry, tempo](const std::string& name) { return registry.makeInput(name, tempo); };
    description.makeEffect = [&registry, tempo](const std::string& name) { return registry.makeEffect(name, tempo); };
    return description;
}

KRGraphDescription KRGraphDescription::of(const KRSoundSession& session, KRTransportHost& host)
{
    KRGraphDescription description = offline(session, host.unitRegistry());
    description.masterVolume = host.masterVolume();
    description.metronomeEnabled = host.metronomeEnabled();
    // Recording counts as on while the transport records or is about to.
    description.records = host.recording() || host.willRecord();
    description.playbackRate = host.playbackRate();
    description.playbackCents = host.playbackCents();
    // The host is captured by reference, so these hooks must not be called after the host is gone.
    description.startPosition = [&host] { return host.currentPosition(); };
    description.notificationCenter = &host.notificationCenter();
    // Announcements are posted asynchronously through the host, with the bus passed as a void
    // pointer.
    description.parametersChanged = [&host](const std::shared_ptr<KRSoundBus>& bus) {
        host.postAsyncNotificationName(
            KRSoundTrackParametersDidChangeNotification, std::static_pointer_cast<void>(bus));
    };
    return description;
}
