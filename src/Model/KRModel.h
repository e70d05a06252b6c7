#pragma once

// The one object through which screens, editors, storage and the session graph reach
// the current session and the transport: the current session, transport flags, the
// registries of input, output and effect units and the registered plug-ins (a
// KRUnitRegistry, whose calls the model passes on), and the machinery that announces
// changes.
//
// Threads: everything here belongs to the main thread (model changes made elsewhere
// come back through the main queue), with two exceptions. The coalescing poster may be
// called from any thread but the render thread. The registries may be called from any
// thread (they take a lock of their own).
//
// The transport (playing, recording, live monitoring, metering, saving takes) is the
// session graph layer's: the model forwards its transport calls to the KRModelTransport
// installed into it, and holds the settings the transport reads (position, master
// volume, metronome, metering switch). Live monitoring: making a session current
// (re)schedules it; changes of the graph's shape rebuild it while stopped.

#include "CoalescingPoster.h"
#include "KRModelNotifications.h"
#include "KRStoredValues.h"
#include "KRTransportHost.h"
#include "KRUndo.h"
#include "KRUnitRegistry.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "Value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRMeterTaps;
class KRModelTransport;
class KRPadInstrument;
class KRPlugin;
class KRSessionManager;
class KRSoundBus;
class KRSoundSession;
class KRSoundTrack;
class KRTrackSegment;
class KRVNLoopHandler;
class VNAudioUnit;

// The user default holding the absolute URL string of the current session's folder.
inline constexpr const char* KRLastSessionURLDefault = "LastSessionURL";

// Keys of the settings a track deletion keeps for its undo.
inline constexpr const char* KRTrackSettingsMutedKey = "muted";
inline constexpr const char* KRTrackSettingsSoloKey = "solo";
inline constexpr const char* KRTrackSettingsInputKey = "input";
inline constexpr const char* KRTrackSettingsOutputKey = "output";
inline constexpr const char* KRTrackSettingsIndexKey = "index";
// The name of the main output among bus names.
inline constexpr const char* KRMainOutputName = "output";

class KRModel : public KRTransportHost {
public:
    // The process-wide model, made by the first call from the bundle property list
    // "KRModel.plist" and never released. Main thread.
    static KRModel& sharedModel();

    // A model reading its inputs and outputs from `propertyList` (a missing or unreadable
    // file gives empty registries). For tests and the singleton.
    explicit KRModel(const std::filesystem::path& propertyList,
        NotificationCenter& center = NotificationCenter::defaultCenter(), MainRunLoop& loop = MainRunLoop::main());
    ~KRModel();
    KRModel(const KRModel&) = delete;
    KRModel& operator=(const KRModel&) = delete;

    // Registries (KRUnitRegistry's, which the model holds) ---------------------------
    KRUnitRegistry& unitRegistry() { return m_registry; }
    const KRUnitRegistry& unitRegistry() const override { return m_registry; }
    // Snapshots of all entries, in no defined order.
    std::vector<KRUnitInfo> outputs() const;
    std::vector<KRUnitInfo> inputs() const;
    std::vector<KRUnitInfo> effects() const;
    std::optional<KRUnitInfo> inputForName(std::string_view name) const;
    std::optional<KRUnitInfo> outputForName(std::string_view name) const;
    std::optional<KRUnitInfo> effectForName(std::string_view name) const;
    // False when the name is taken; otherwise stores the entry under the name.
    bool addEffect(KRUnitInfo info, const std::string& name);
    void removeEffectForName(std::string_view name);
    // The input registry is fixed at creation: answers false and changes nothing.
    bool addInput(const KRUnitInfo& info);
    void removeInput(std::string_view name);

    // Plug-ins ---------------------------------------------------------------------
    // False when a registered plug-in has the same name; otherwise appended.
    bool registerPlugin(std::shared_ptr<KRPlugin> plugin);
    // Removes that very object.
    void unregisterPlugin(const KRPlugin* plugin);
    // In registration order.
    std::vector<std::shared_ptr<KRPlugin>> plugins() const;
    std::shared_ptr<KRPlugin> pluginForName(std::string_view name) const;
    // False when the name is in the effect registry (the plug-in is not asked) or the
    // plug-in makes no instance (newInstanceWithParameters with parameters, else
    // newInstance); otherwise registers {"Name", "Title"}, the plug-in and the settings
    // of the unit it made.
    bool addEffectWithPlugin(const std::shared_ptr<KRPlugin>& plugin, const std::string& name,
        const Value::Dictionary* parameters = nullptr);

    // Settings of effects, instruments and input plug-ins ------------------------------
    // The registry keeps each one's settings; every graph makes units of its own with
    // them. Main thread.
    // Applies the keys present in `parameters` to the stored settings of `name` (what
    // the session file keeps), at the current session's tempo, and to its unit in the
    // running graph; a change its plug-in cannot apply to a running unit (another kit,
    // another station) builds the running graph again. False when no plug-in entry has
    // that name.
    bool setEffectParameters(const std::string& name, const Value::Dictionary& parameters);
    // A new unit of `name` with its stored settings, in no graph: what a settings screen
    // reads. Null when there is none.
    std::shared_ptr<VNAudioUnit> makeEffectUnit(std::string_view name) const;
    // Runs `change` on a unit made with the stored settings of `name` and stores what it
    // changed, as setEffectParameters does (a knob of an effect panel). False when there
    // is no unit to change.
    bool changeEffect(const std::string& name, const std::function<void(VNAudioUnit& unit)>& change);
    // The unit of `name` in the running graph (the pads play it); null while no graph
    // holds one.
    std::shared_ptr<VNAudioUnit> runningUnitNamed(std::string_view name) const;
    // The instrument of `name` in the running graph as its pads play it; null while no
    // graph holds one, or it has no pads.
    std::shared_ptr<KRPadInstrument> runningPadInstrumentNamed(std::string_view name) const;
    // What an effect panel's knob shows and turns: parameter `index` of effect `name`,
    // normalised 0..1, in its stored settings, or as a fresh unit of the effect has it
    // (what a knob goes back to). None when there is no such effect.
    std::optional<float> effectParameterValue(std::string_view name, uint32_t index) const;
    std::optional<float> defaultEffectParameterValue(std::string_view name, uint32_t index) const;
    // Turns it, as changeEffect does. False when there is no effect to change.
    bool setEffectParameterValue(const std::string& name, uint32_t index, float value);
    // A new session starts from the delay's own settings, not from what the last one
    // left: the stored settings of "vornak_delay" become a fresh delay's, which every
    // graph built after takes. Creating a session does it
    // (KRSessionManager::createSessionWithSampleRate) before the session is current; a
    // session opened from disk keeps the settings it was saved with. Any thread but the
    // render thread.
    void resetEffectsForNewSession();
    // The current tempo reaches the tempo-synchronised delay ("vornak_delay"), which
    // keeps its delay time; nothing without that effect.
    void passTempoToDelay();

    // Undo -------------------------------------------------------------------------
    // The model's undo manager and its folder: the edits of the model, of its current
    // session's tracks and of the screens and editors given the model register here.
    KRUndo& undo() { return m_undo; }
    UndoManager* undoManager() const override { return m_undo.undoManager().get(); }

    // The model's session manager (opening, writing and making sessions for this model),
    // which lives as long as the model.
    KRSessionManager& sessionManager() { return *m_sessionManager; }
    // The model's loop importer, adding to this model's session; lives as long as the model.
    KRVNLoopHandler& loopHandler() { return *m_loopHandler; }

    // Session ----------------------------------------------------------------------
    const std::shared_ptr<KRSoundSession>& currentSession() const override { return m_currentSession; }
    // Main thread, transport stopped (asserted). Stops live monitoring; when the session
    // is already current only schedules monitoring again. Otherwise makes it current
    // (its tracks' edits then register on the model's undo manager),
    // stores its folder's URL under "LastSessionURL" (none removes it), moves the
    // position to 0, posts "Model.currentSessionDidChange", "Model.currentPositionDidChange"
    // and "setCurrentPosition" synchronously, sets the bus hint and schedules monitoring.
    void setCurrentSession(std::shared_ptr<KRSoundSession> session);

    // Whether some track of the current session feeds a bus, by its output or a send.
    bool recommendsToShowBuses() const;

    bool showsBuses() const { return m_showsBuses; }
    // Posts "SoundTrack.didAppear" (coalesced, object the model) on every call.
    void setShowsBuses(bool showsBuses);

    // Transport state ----------------------------------------------------------------
    // Never true without a transport.
    bool playing() const;
    bool recording() const override;
    double currentPosition() const override { return m_currentPosition; }
    float masterVolume() const override { return m_masterVolume; }
    float playbackRate() const override { return m_playbackRate; }
    float playbackCents() const override { return m_playbackCents; }
    bool metronomeEnabled() const override { return m_metronomeEnabled; }
    static constexpr unsigned maxTracksNumber() { return unsigned(KRStoredValues::kMaxTracks); }
    static constexpr unsigned maxBusesNumber() { return 8; }

    // Plain flags ------------------------------------------------------------------
    bool isSessionSavingState() const { return m_isSessionSavingState; }
    void setIsSessionSavingState(bool saving) { m_isSessionSavingState = saving; }
    bool isFirstSession() const { return m_isFirstSession; }
    void setIsFirstSession(bool first) { m_isFirstSession = first; }
    bool willRecord() const override { return m_willRecord.load(); }
    void setWillRecord(bool willRecord) override { m_willRecord.store(willRecord); }
    bool isLatencyAlertShown() const { return m_isLatencyAlertShown.load(); }
    void setIsLatencyAlertShown(bool shown) { m_isLatencyAlertShown.store(shown); }
    // The metering switch as last set. Switches the graph's meters; while playing and on,
    // a 60 Hz display link copies the position from the graph and posts
    // "Model.outputStatisticsDidChange" with "VolumeLevels".
    bool isMeteringEnabled() const { return m_meteringEnabled; }
    void setMeteringEnabled(bool enabled) override;
    const std::shared_ptr<KRSoundTrack>& undoTrack() const { return m_undoTrack; }
    void setUndoTrack(std::shared_ptr<KRSoundTrack> track) { m_undoTrack = std::move(track); }

    // Transport (main thread) --------------------------------------------------------
    // Starts playback from the position (ignored while playing); a graph that cannot be
    // built shows "Audio Failed" with "Done" and "Retry" and leaves the model stopped.
    void play();
    // Stops playback or recording, saves the takes, returns the playhead to where the
    // last playback started and schedules live monitoring again.
    // Without a transport: play tells the "playing" observers of a start that built no
    // graph, stop, stopPlay and record do nothing.
    void stop();
    // Stops the graph without saving, without moving the playhead, without monitoring.
    void stopPlay();
    // Arms recording (ignored while recording). Playing: stops and arms. Stopped beyond
    // 2.0 s: pre-rolls (back 2.0 s, plays with a copy of the first "mic" track, arms
    // 2.0 s later with the copy muted). Otherwise arms at once. Arming sets recording on;
    // a later stop, stopPlay or arming cancels a pending pre-roll arming.
    void record();
    // While playing, moves the graph; while stopped, posts the two position notifications.
    void setCurrentPosition(double seconds) override;
    void setMasterVolume(float volume);
    void setPlaybackRate(float rate);
    void setPlaybackCents(float cents);
    // Posts "Model.stateDidChange".
    void setMetronomeEnabled(bool enabled);
    // The current session's tempo. Setting it keeps music segments on their beats; a
    // tempo that is not a finite number above 0 is ignored.
    double tempo() const;
    void setTempo(double tempo);
    // The running graph's clock, stored as the position without notifications (the
    // display link's step; the transport calls it).
    void graphPositionDidAdvance(double seconds) override { m_currentPosition = seconds; }

    // Builds the live-monitoring (true) or the playback-and-recording graph of the
    // current session behind the master meter and a new output unit, initialised.
    bool createAudioGraph(bool liveMonitoring);
    void deleteAudioGraph();
    // "KRAudioUnitRequestsForReinitialization": playing, stop then play; stopped,
    // rebuild monitoring.
    void audioGraphRequestsReinitialization();
    // One frame of metering (the display link's step).
    void meteringTimerDidFire() override;

    // Takes --------------------------------------------------------------------------
    // Shows "Optimizing...", writes what the running graph's recorders hold into the
    // session folder in the background, then on the main thread adds the takes to
    // their tracks, writes the session, posts "Model.stateDidChange" and hides the
    // progress; a take that cannot be written is reported ("Processing Error") and not
    // added, and its recorded chunks are kept.
    void saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session);
    // While a save runs (tests; the interface reads "Model.stateDidChange").
    bool isSavingTakes() const;

    // Live monitoring ----------------------------------------------------------------
    // (Re)schedules the build of the monitoring graph for the main loop's next pass, so
    // that the changes of one pass build it once; it then replaces the graph the device
    // plays (the device stays open).
    bool startLiveMonitoring();
    // Cancels a scheduled build and takes any monitoring graph away: silence.
    void stopLiveMonitoring();
    bool isLiveMonitoringScheduled() const;

    // The transport ----------------------------------------------------------------
    // Installed once by the session graph layer (the application at start, tests) and
    // owned by the model, which it serves until the model goes; without one the model
    // edits the session and builds no graph.
    void setTransport(std::unique_ptr<KRModelTransport> transport);
    KRModelTransport* transport() const { return m_transport.get(); }
    // The running graph's sink (activeAudioGraph); null while no graph exists.
    const std::shared_ptr<VNAudioUnit>& activeAudioGraph() const;
    // The running graph's meter taps (post-fader levels by bus or track), made on first
    // request for each graph; an empty table while no graph exists. Safe to keep: it
    // never reaches a graph that is gone, but a new graph has a new table.
    std::shared_ptr<const KRMeterTaps> meterTaps() const;

    // Editing tracks and buses (main thread) -------------------------------------------
    // Every change is written to the track or bus, pushed into the running graph where
    // it has a setter, and announced through the coalescing poster; changes of the
    // graph's shape rebuild live monitoring when the transport is stopped. Tracks and
    // buses are passed as the session holds them (a track is a bus).

    // False at 96 tracks or when the session refuses it (logged). Routes the track to
    // the main output; undo deletes it.
    bool addTrack(const std::shared_ptr<KRSoundTrack>& track) override;
    // Undo restores it at its index with its mute, solo, input, output and the
    // instrument or input unit its input named, settings included.
    void deleteTrack(const std::shared_ptr<KRSoundTrack>& track) override;
    // The inverse of deleteTrack: `settings` holds the keys above, `inputEffect` the
    // effect entry the deletion removed.
    void undoDelete(const std::shared_ptr<KRSoundTrack>& track, const Value& settings,
        const std::optional<KRUnitInfo>& inputEffect = std::nullopt);
    // Null at 8 buses or when the session makes none. Volume 1.0, output "output"; no undo.
    std::shared_ptr<KRSoundBus> addBus(const std::string& title);
    // Outputs and sends of other buses and of tracks that named the bus are cleared.
    void deleteBus(const std::shared_ptr<KRSoundBus>& bus);

    // Routing.
    bool setTrackOutput(const std::shared_ptr<KRSoundBus>& track, std::optional<std::string> output);
    // An input feeds one track: another track that had it loses it (disarmed, unmuted).
    // An audio track given an input is armed.
    bool setTrackInput(const std::shared_ptr<KRSoundTrack>& track, std::optional<std::string> input);
    void setSends(const std::vector<std::string>& sends, const std::shared_ptr<KRSoundBus>& track);
    void setVolumeForSend(float level, const std::shared_ptr<KRSoundBus>& track, const std::string& bus);
    std::optional<std::string> outputBusForTrack(const KRSoundBus& track) const;
    std::optional<std::string> inputBusForTrack(const KRSoundBus& track) const;
    std::vector<std::string> sendsOfTrack(const KRSoundBus& track) const;
    // A bus's insert effects, by instance name in signal order; heard from the next graph on.
    void setInserts(const std::vector<std::string>& inserts, const std::shared_ptr<KRSoundBus>& bus);
    // A new instance of an insert-effect plug-in, made for the bus alone and appended to its
    // inserts: its name is "<plug-in>-<bus>", numbered when that is taken. Nothing when the
    // plug-in is no insert effect or makes no unit.
    std::optional<std::string> addInsertWithPlugin(
        const std::shared_ptr<KRPlugin>& plugin, const std::shared_ptr<KRSoundBus>& bus);

    // Mix: soloing clears the track's mute and muting clears its solo.
    void setTrackSolo(const std::shared_ptr<KRSoundBus>& track, bool solo);
    void setTrackMute(const std::shared_ptr<KRSoundBus>& track, bool mute) override;
    bool isTrackSolo(const KRSoundBus& track) const;
    bool isTrackMute(const KRSoundBus& track) const;
    // The session's tracks, then buses, whose flag is set.
    std::vector<std::shared_ptr<KRSoundBus>> soloTracks() const;
    std::vector<std::shared_ptr<KRSoundBus>> mutedTracks() const;
    void updateEnabledBusInputsToGraph();
    // The track's volume parameter becomes `volume`: the graphs playing it are heard at it
    // from their next cycle on, with the segments' fades applied by the graph (one gain
    // rule everywhere). Posts only when the volume changed. Pans and send levels below
    // are set the same way, and always post.
    void setVolume(float volume, const std::shared_ptr<KRSoundBus>& track);
    float volumeOfTrack(const KRSoundBus& track) const;
    void setLeftPan(float pan, const std::shared_ptr<KRSoundBus>& track);
    void setRightPan(float pan, const std::shared_ptr<KRSoundBus>& track);
    float leftPanOfTrack(const KRSoundBus& track) const;
    float rightPanOfTrack(const KRSoundBus& track) const;
    // Ignored while playing. Rebuilds monitoring; above 60 ms of I/O buffer an armed
    // track is muted.
    void setTrackRecordable(const std::shared_ptr<KRSoundTrack>& track, bool recordable);
    bool isTrackRecordable(const KRSoundTrack& track) const;

    // The segments the running graph's recorder of the track holds so far; none when
    // no recorder of the graph belongs to the track.
    std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> liveRecordingSegmentsForTrack(
        const KRSoundTrack& track) const;

    // Automation (main thread).
    void setAutomationParameter(const std::string& name, bool enabled, const std::shared_ptr<KRSoundBus>& bus);
    bool isAutomationParameterEnabled(const std::string& name, const KRSoundBus& bus) const;
    // Applies a value 0..1 of "volume" (the graph applies the fade of the segment under
    // the position itself), "leftPan" or "rightPan" (2v - 1); send levels and other
    // parameters change nothing. Always false. Main thread: the graph never calls it.
    bool applyAutomationParameter(
        const std::string& name, float value, const std::shared_ptr<KRSoundBus>& bus, double timestamp);

    // Notifications ------------------------------------------------------------------
    // The coalescing poster: at most one delivery pending per name and object, always
    // later on the main queue; the first user info of a burst wins. A shared object is
    // kept alive until its delivery has run. Any thread but the render thread.
    void postAsyncNotificationName(std::string name, std::shared_ptr<void> object, Value userInfo = {}) override;
    void postAsyncNotificationName(std::string name, const void* object, Value userInfo = {}) override;

    // Key-value observing of "playing", "recording", "fastForwarding", "fastBackwarding":
    // the handler runs on the main thread before (prior = true) and after each change.
    using KeyObserver = std::function<void(std::string_view key, bool prior)>;
    uint64_t addObserverForKey(std::string key, KeyObserver observer);
    void removeObserverForKey(uint64_t token);

    // The transport tells the key observers around its changes.
    void willChangeValueForKey(std::string_view key) override;
    void didChangeValueForKey(std::string_view key) override;

    NotificationCenter& notificationCenter() const override { return m_center; }
    MainRunLoop& runLoop() const override { return m_loop; }

    // Writes the session into its folder (KRSessionManager's flushSession), as after a
    // recording.
    bool saveSession(KRSoundSession& session, Error* error) override;

private:
    // setEffectParameters, the stored settings read off `made` (see KRUnitRegistry) when given.
    bool setEffectParameters(
        const std::string& name, const Value::Dictionary& parameters, std::shared_ptr<VNAudioUnit> made);
    // Posts "SoundTrack.parameters.didChange" for the track or bus.
    void postParametersDidChange(const std::shared_ptr<KRSoundBus>& track);
    // Stopped: schedules the monitoring graph again (the one running plays until the new
    // one replaces it).
    void restartLiveMonitoringIfStopped();
    // Above 60 ms of preferred I/O buffer an armed track is muted, so its input is not
    // heard late on top of itself.
    void applyLatencyGuard(const std::shared_ptr<KRSoundTrack>& track);
    void notifyKeyObservers(std::string_view key, bool prior);

    NotificationCenter& m_center;
    MainRunLoop& m_loop;
    CoalescingPoster m_poster;

    KRUnitRegistry m_registry;
    KRUndo m_undo;
    std::unique_ptr<KRSessionManager> m_sessionManager;
    std::unique_ptr<KRVNLoopHandler> m_loopHandler;

    std::unique_ptr<KRModelTransport> m_transport;
    std::shared_ptr<KRSoundSession> m_currentSession;
    double m_currentPosition = 0;
    bool m_showsBuses = false;
    float m_masterVolume = 1.0f;
    float m_playbackRate = 1.0f;
    float m_playbackCents = 0;
    bool m_metronomeEnabled = false;
    bool m_isSessionSavingState = false;
    bool m_isFirstSession = false;
    std::atomic<bool> m_willRecord { false };
    bool m_meteringEnabled = false;
    std::atomic<bool> m_isLatencyAlertShown { false };
    std::shared_ptr<KRSoundTrack> m_undoTrack;
    struct KeyObserverEntry {
        uint64_t token;
        std::string key;
        KeyObserver observer;
    };
    std::vector<KeyObserverEntry> m_keyObservers;
    uint64_t m_nextKeyObserverToken = 1;
};
