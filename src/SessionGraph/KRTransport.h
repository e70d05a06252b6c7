#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The transport of a model: playback, recording with its pre-roll, live monitoring,
// metering and the saving of takes, over the running graph (an output unit in front of
// a KRRunningGraph built from the current session's description). The application
// installs one at launch, and tests where they need a graph:
//     model.setTransport(std::make_unique<KRTransport>(model));
// It knows the model only as a KRTransportHost: it reads the session and the settings
// it plays with there and changes them through the model's own calls; its state
// (playing, recording) is read through the model, whose key observers and notification
// center it tells.
//
// The sound device stays open (VNInputOutputAudioUnit): play, stop, record and live
// monitoring build the graph they need and hand it to the device in place of the one it
// played, which is then stopped and taken apart (once the device has left it: a graph
// a stuck device cycle may still render is kept whole until then). A graph that cannot
// be built, or cannot have the device it asks for, leaves the one that runs playing;
// nothing is retried. A lost device (or one that could not even be opened again as it
// was) builds the graph anew: playing, it stops and plays again, showing "Audio Failed"
// when no device opens; stopped, monitoring is built again.
//
// Live monitoring: (re)scheduling builds the live-monitoring graph on the main loop's
// next pass (requests of one pass build it once); stop hands it over at once. A
// session with nothing to monitor plays silence. A monitoring graph that cannot be
// built is reported once, with the reason, until one is built again.
//
// Threads: main thread only. It never reads or writes what the render thread owns
// except through the graph's setters, atomics and queues.

#include "Error.h"
#include "KRModelTransport.h"
#include "KRRunningGraph.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"

#include <functional>
#include <memory>
#include <vector>

class KRMetronomeKit;
class KRTakePlace;
class KRTransportHost;

class KRTransport final : public KRModelTransport {
public:
    // How a graph is built from a description: KRRunningGraph::build, or a stand-in's.
    using GraphBuilder
        = std::function<std::shared_ptr<KRRunningGraph>(const KRGraphDescription&, KRRunningGraph::Kind)>;

    // `host`: the model it plays, which it is installed into.
    explicit KRTransport(KRTransportHost& host, GraphBuilder buildGraph = &KRRunningGraph::build);
    ~KRTransport() override;
    KRTransport(const KRTransport&) = delete;
    KRTransport& operator=(const KRTransport&) = delete;

    // How much earlier than recorded a take is placed, in seconds: the round trip from
    // the graph's output to its recorded input. The device's part is its own estimate
    // (`deviceLatency`, 0 when it has none), never less than two I/O buffers (0.22 s
    // from 0.07 s buffers on); what delays the microphone on its way in (the rate
    // converters and the voice processing, `inputDelay`) adds to it.
    static double recordingLatencyAllowance(double ioBufferDuration, double deviceLatency = 0, double inputDelay = 0);

    // Replaces the building of the monitoring graph (tests of the timing). `build` makes
    // and starts the monitoring graph and answers whether it runs (filling the reason when
    // not); `teardown` stops and removes whatever graph exists.
    void setLiveMonitoringHooks(std::function<bool(Error*)> build, std::function<void()> teardown);

    // KRModelTransport ---------------------------------------------------------------
    bool playing() const override { return m_playing; }
    bool recording() const override { return m_recording; }
    // Starts playback from the position (ignored while playing); a graph that cannot be
    // built shows "Audio Failed" with "Done" and "Retry" and leaves the model stopped.
    void play() override;
    void stop() override;
    void stopPlay() override;
    void record() override;
    void moveTo(double seconds) override;

    bool startLiveMonitoring() override;
    void stopLiveMonitoring() override;
    bool isLiveMonitoringScheduled() const override { return m_delayedLiveMonitoringCreationTimer != nullptr; }

    // Builds the live-monitoring (true) or the playback-and-recording graph of the
    // current session behind the master meter and a new output unit and hands it to the
    // device in place of the running graph.
    bool createAudioGraph(bool liveMonitoring) override;
    // Takes the running graph back from the device (which plays silence, and stays
    // open) and takes it apart.
    void deleteAudioGraph() override;
    // "KRAudioUnitRequestsForReinitialization": playing, stop then play; stopped,
    // rebuild monitoring.
    void audioGraphRequestsReinitialization() override;
    const std::shared_ptr<VNAudioUnit>& activeAudioGraph() const override { return m_running.output; }
    std::shared_ptr<const KRMeterTaps> meterTaps() const override;
    std::vector<KRMeterLevel> meterLevels() const override;
    std::optional<double> graphPosition() const override;
    std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> liveRecordingSegments(
        const KRSoundTrack& track) const override;

    void applyBusSoloMute() override;
    void setMasterVolume(float volume) override;
    void setPlaybackRate(float rate) override;
    void setPlaybackCents(float cents) override;
    void setMetronomeEnabled(bool enabled) override;
    void setTempo(double tempo) override;
    void applyEffectParameters(const std::string& name, KRPlugin& plugin, const Value::Dictionary& parameters,
        bool appliesToRunningUnits, float tempo) override;
    std::shared_ptr<VNAudioUnit> runningUnitNamed(std::string_view name) const override;

    // While playing and on, a 60 Hz display link copies the position from the graph and
    // posts "Model.outputStatisticsDidChange" with "VolumeLevels".
    void setMeteringEnabled(bool enabled) override;
    // One frame of metering (the display link's step).
    void meteringTimerDidFire() override;

    // Shows "Optimizing...", writes what the running graph's recorders hold into the
    // session folder in the background, then on the main thread adds the takes to
    // their tracks, writes the session, posts "Model.stateDidChange" and hides the
    // progress; a take that cannot be written is reported ("Processing Error") and not
    // added, and its recorded chunks are kept.
    void saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session) override;
    bool isSavingTakes() const override { return m_takeSavesInFlight > 0; }

private:
    // A graph with the output unit in front of it.
    struct Running {
        std::shared_ptr<KRRunningGraph> graph;
        std::shared_ptr<VNAudioUnit> output;
        explicit operator bool() const { return bool(output); }
    };
    // Builds the graph of `kind`, lets `prepare` set it up, and hands it to the device in
    // place of the running graph, which it answers stopped (its recorders readable) but
    // not yet taken apart. False, the running graph untouched, when the graph cannot be
    // built or started (the reason in `why`).
    bool handOver(
        KRRunningGraph::Kind kind, const std::function<void(KRRunningGraph&)>& prepare, Running* previous, Error* why);
    // Takes a stopped graph apart (main thread). One the device could not be taken from
    // (a cycle stuck for 2 s) is parked whole instead, and taken apart once the device
    // has left it or is closed.
    void takeApart(Running& running);
    void takeApartParked();
    // Takes the running graph back from the device: it is answered stopped.
    Running takeBack();
    void prepareMonitoring(KRRunningGraph& graph);
    void startLiveMonitoringTimerDidFire(Timer& timer);
    bool buildLiveMonitoringGraph(Error* why);
    void liveMonitoringDidStart(bool started, const Error& why);
    void teardownAudioGraph();
    void saveTakes(const std::shared_ptr<KRSoundSession>& session, const std::vector<KRRecordedTake>& recorded);
    void cancelPreRoll();
    void startRecording();
    void recordSetting();
    void copyAndCreateTempTrack();
    void removeCopiedTrack();
    // During a pre-roll the copy is heard (muteSetting); once armed it is not (unmuteSetting).
    void muteSetting();
    void unmuteSetting();
    void setCopiedTrackMuted(bool muted);
    void showAudioFailedAlert();
    // The device open now opened without the microphone a track armed on it records
    // from: shows why, and answers YES (a recording would capture silence).
    bool refusedForMissingMicrophone() const;
    void postStateDidChange();
    KRGraphDescription describeCurrentSession() const;

    // The model, as the object of the notifications it posts for it.
    const void* model() const;

    KRTransportHost& m_host;
    NotificationCenter& m_center;
    MainRunLoop& m_loop;
    GraphBuilder m_buildGraph;
    Running m_running; // what the device plays
    // Where the session played last puts its takes in progress (made at play).
    std::shared_ptr<KRTakePlace> m_takePlace;
    // What the metronomes of its graphs play, opened ahead while monitoring.
    const std::shared_ptr<KRMetronomeKit> m_metronomeKit;
    std::vector<Running> m_parked; // taken back from a stuck device, still whole
    std::shared_ptr<Timer> m_parkedTimer;
    mutable std::shared_ptr<const KRMeterTaps> m_meterTaps; // of the running graph, made on request
    bool m_recording = false;
    bool m_playing = false;
    double m_playStartPosition = 0;
    // The recording latency allowance of the graph play handed over last.
    double m_latencyAllowance = 0;
    std::shared_ptr<KRSoundTrack> m_extraTrack;
    std::shared_ptr<Timer> m_delayedLiveMonitoringCreationTimer;
    std::shared_ptr<Timer> m_preRollTimer;
    std::shared_ptr<DisplayLink> m_meteringTimer;
    NotificationCenter::Token m_reinitializationObserver;
    NotificationCenter::Token m_deviceLostObserver;
    int m_takeSavesInFlight = 0;
    // Held while the transport lives: a take save finishing after it (a model closed
    // meanwhile) still gives its takes to their tracks, and touches nothing of the
    // transport's.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The monitoring failure shown last; cleared once monitoring runs again.
    std::string m_reportedMonitoringFailure;

    std::function<bool(Error*)> m_buildLiveMonitoringGraph;
    std::function<void()> m_teardownAudioGraph;
};
