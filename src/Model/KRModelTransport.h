#pragma once

// What the model asks of the transport: playing, recording, live monitoring, metering
// and saving takes, over a running graph of the session. The session graph layer
// (src/SessionGraph, KRTransport) implements it and is installed into the model at
// start; the model layer itself builds no graph. The model keeps its own interface and
// forwards to this one; the other way, the transport knows the model only as a
// KRTransportHost: the transport's state (playing, recording) is read through the
// model, the transport tells the model's key observers and notification center.
//
// With no transport installed the model edits the session only: it never plays, never
// records and schedules no monitoring.
//
// Main thread, like the model.

#include "KRMeterTaps.h"
#include "Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRPlugin;
class KRSoundBus;
class KRSoundSession;
class KRSoundTrack;
class KRTrackSegment;
class VNAudioUnit;

// One meter reading of "VolumeLevels": a bus-mixer input fed by `bus` (a track or bus,
// valid while the graph lives), or a master channel when `bus` is null.
struct KRMeterLevel {
    const KRSoundBus* bus = nullptr;
    uint32_t channel = 0;
    float decibels = -120.0f;
};

class KRModelTransport {
public:
    virtual ~KRModelTransport() = default;

    // State --------------------------------------------------------------------------
    virtual bool playing() const = 0;
    virtual bool recording() const = 0;

    // The model's transport calls (KRModel's of the same names) ----------------------
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual void stopPlay() = 0;
    virtual void record() = 0;
    // The model's position moved while playing: the running graph follows.
    virtual void moveTo(double seconds) = 0;

    // Live monitoring ------------------------------------------------------------------
    virtual bool startLiveMonitoring() = 0;
    virtual void stopLiveMonitoring() = 0;
    virtual bool isLiveMonitoringScheduled() const = 0;

    // The running graph ------------------------------------------------------------
    virtual bool createAudioGraph(bool liveMonitoring) = 0;
    virtual void deleteAudioGraph() = 0;
    virtual void audioGraphRequestsReinitialization() = 0;
    virtual const std::shared_ptr<VNAudioUnit>& activeAudioGraph() const = 0;
    virtual std::shared_ptr<const KRMeterTaps> meterTaps() const = 0;
    // The bus-mixer inputs' average power after fader, then the master's two channels;
    // none while no graph runs.
    virtual std::vector<KRMeterLevel> meterLevels() const = 0;
    // The running graph's clock; none without a graph or for one without a clock.
    virtual std::optional<double> graphPosition() const = 0;
    virtual std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> liveRecordingSegments(
        const KRSoundTrack& track) const = 0;

    // What the model stored, pushed into the running graph (nothing without one). ----
    // The stored settings of effect `name` changed by `parameters` (its plug-in's keys):
    // its unit in the running graph takes them (appliesToRunningUnits), or the graph is
    // built again with the new settings.
    virtual void applyEffectParameters(const std::string& name, KRPlugin& plugin, const Value::Dictionary& parameters,
        bool appliesToRunningUnits, float tempo)
        = 0;
    // The unit the running graph made of registry entry `name`; null without one.
    virtual std::shared_ptr<VNAudioUnit> runningUnitNamed(std::string_view name) const = 0;
    virtual void applyBusSoloMute() = 0;
    virtual void setMasterVolume(float volume) = 0;
    virtual void setPlaybackRate(float rate) = 0;
    virtual void setPlaybackCents(float cents) = 0;
    virtual void setMetronomeEnabled(bool enabled) = 0;
    virtual void setTempo(double tempo) = 0;

    // Metering ---------------------------------------------------------------------
    // Switches the graph's meters and the display link (the model stored the flag).
    virtual void setMeteringEnabled(bool enabled) = 0;
    virtual void meteringTimerDidFire() = 0;

    // Takes --------------------------------------------------------------------------
    virtual void saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session) = 0;
    virtual bool isSavingTakes() const = 0;
};
