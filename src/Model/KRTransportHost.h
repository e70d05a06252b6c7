#pragma once

// What the transport (the session graph layer, KRModelTransport) is given of the model:
// the session and the settings it plays with, the few edits a pre-roll makes, and the
// key observers and notifications it tells. The model implements it and forwards its
// transport calls the other way; the transport needs nothing else of the model.
//
// Main thread, like the model.

#include "Error.h"
#include "Value.h"

#include <memory>
#include <string>
#include <string_view>

class KRSoundBus;
class KRSoundSession;
class KRSoundTrack;
class KRUnitRegistry;
class MainRunLoop;
class NotificationCenter;
class UndoManager;

class KRTransportHost {
public:
    // Recording beyond this position pre-rolls this far back (seconds).
    static constexpr double kPreRollDuration = 2.0;
    // The delay of a scheduled build of the monitoring graph: the next pass of the main
    // loop, so that the changes of one pass build it once.
    static constexpr double kLiveMonitoringDelay = 0.0;

    // The session and what its graphs are made of.
    virtual const std::shared_ptr<KRSoundSession>& currentSession() const = 0;
    virtual const KRUnitRegistry& unitRegistry() const = 0;
    virtual NotificationCenter& notificationCenter() const = 0;
    virtual MainRunLoop& runLoop() const = 0;

    // The settings the transport plays with.
    virtual double currentPosition() const = 0;
    // Stopped, announced to the screens; while playing, the graph moves there.
    virtual void setCurrentPosition(double seconds) = 0;
    // The graph's clock, stored without notifications.
    virtual void graphPositionDidAdvance(double seconds) = 0;
    virtual float masterVolume() const = 0;
    virtual bool metronomeEnabled() const = 0;
    // The playback rate and pitch (cents) the playback graphs play with.
    virtual float playbackRate() const = 0;
    virtual float playbackCents() const = 0;
    // Whether the transport records (asked through the model, as the screens ask).
    virtual bool recording() const = 0;
    virtual bool willRecord() const = 0;
    virtual void setWillRecord(bool willRecord) = 0;
    // The metering switch, which comes back to the transport (setMeteringEnabled).
    virtual void setMeteringEnabled(bool enabled) = 0;
    // The display link's step, through the model.
    virtual void meteringTimerDidFire() = 0;

    // The edits of a pre-roll and of the latency guard, through the model's calls.
    virtual bool addTrack(const std::shared_ptr<KRSoundTrack>& track) = 0;
    virtual void deleteTrack(const std::shared_ptr<KRSoundTrack>& track) = 0;
    virtual void setTrackMute(const std::shared_ptr<KRSoundBus>& track, bool mute) = 0;
    // Where the edits above register their undo (the pre-roll's copy track registers
    // none); null for none.
    virtual UndoManager* undoManager() const = 0;
    // Writes the session (after takes were added to it).
    virtual bool saveSession(KRSoundSession& session, Error* error) = 0;

    // Key observers and notifications (KRModelNotifications.h).
    virtual void willChangeValueForKey(std::string_view key) = 0;
    virtual void didChangeValueForKey(std::string_view key) = 0;
    virtual void postAsyncNotificationName(std::string name, std::shared_ptr<void> object, Value userInfo = {}) = 0;
    virtual void postAsyncNotificationName(std::string name, const void* object, Value userInfo = {}) = 0;

    virtual ~KRTransportHost() = default;
};
