#include "KRTransport.h"

#include "AudioSession.h"
#include "GlobalQueue.h"
#include "KRMeterTable.h"
#include "KRMetronomeKit.h"
#include "KRModelNotifications.h"
#include "KRMusicSegment.h"
#include "KRPlugin.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTakeJournal.h"
#include "KRTakeWriter.h"
#include "KRTransportHost.h"
#include "Localization.h"
#include "Log.h"
#include "UndoManager.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

constexpr const char* kReinitializationNotification = "KRAudioUnitRequestsForReinitialization";
constexpr const char* kMicInput = "mic";
// How often graphs a stuck device cycle may still render are looked at again.
constexpr double kParkedRetryInterval = 0.5;
// The device's thread reads no file: a start or a jump waits for the tracks' audio
// there to be read ahead, two seconds at most; what is not in by then plays as silence.
void waitForReadAhead(const KRRunningGraph& graph)
{
    if (!graph.waitForReadAhead(2.0))
        logLine("The tracks' audio was not read ahead in time; what is missing plays as silence");
}

} // namespace

KRTransport::KRTransport(KRTransportHost& host, GraphBuilder buildGraph)
    : m_host(host)
    , m_center(host.notificationCenter())
    , m_loop(host.runLoop())
    , m_buildGraph(buildGraph ? std::move(buildGraph) : GraphBuilder(&KRRunningGraph::build))
    , m_metronomeKit(std::make_shared<KRMetronomeKit>())
{
    m_reinitializationObserver
        = m_center.addObserver(kReinitializationNotification, nullptr, [this](const Notification&) {
              if (m_running)
                  audioGraphRequestsReinitialization();
          });
    // A lost device was closed: the next graph opens another.
    m_deviceLostObserver = NotificationCenter::defaultCenter().addObserver(
        kVNInputOutputAudioUnitDeviceLostNotification, nullptr, [this](const Notification&) {
            if (m_running)
                audioGraphRequestsReinitialization();
        });
}

KRTransport::~KRTransport()
{
    // Timers and the display link call back into the transport: none may outlive it.
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
    cancelPreRoll();
    if (m_meteringTimer)
        m_meteringTimer->invalidate();
    m_center.removeObserver(m_reinitializationObserver);
    NotificationCenter::defaultCenter().removeObserver(m_deviceLostObserver);
    Running running = takeBack();
    takeApart(running);
    // The device served this transport's graphs; nothing plays once it is gone, and
    // nothing renders what a stuck cycle held.
    VNInputOutputAudioUnit::sharedInstance()->closeDevice();
    takeApartParked();
    if (m_parkedTimer)
        m_parkedTimer->invalidate();
}

const void* KRTransport::model() const { return dynamic_cast<const void*>(&m_host); }

void KRTransport::postStateDidChange()
{
    m_host.postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(model()));
}

KRGraphDescription KRTransport::describeCurrentSession() const
{
    KRGraphDescription description = KRGraphDescription::of(*m_host.currentSession(), m_host);
    description.takePlace = m_takePlace;
    description.metronomeKit = m_metronomeKit;
    return description;
}

// Live monitoring ---------------------------------------------------------------------

void KRTransport::setLiveMonitoringHooks(std::function<bool(Error*)> build, std::function<void()> teardown)
{
    m_buildLiveMonitoringGraph = std::move(build);
    m_teardownAudioGraph = std::move(teardown);
}

bool KRTransport::startLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
    m_delayedLiveMonitoringCreationTimer = m_loop.scheduleTimer(
        KRTransportHost::kLiveMonitoringDelay, false, [this](Timer& timer) { startLiveMonitoringTimerDidFire(timer); });
    return true;
}

void KRTransport::stopLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    if (!m_playing)
        teardownAudioGraph();
}

void KRTransport::startLiveMonitoringTimerDidFire(Timer& timer)
{
    VN_ASSERT(&timer == m_delayedLiveMonitoringCreationTimer.get());
    // The timer stays alive until the loop is done with it; forget our reference only.
    std::shared_ptr<Timer> kept = std::move(m_delayedLiveMonitoringCreationTimer);
    if (m_playing)
        return;
    Error why;
    const bool started = buildLiveMonitoringGraph(&why);
    liveMonitoringDidStart(started, why);
}

void KRTransport::liveMonitoringDidStart(bool started, const Error& why)
{
    if (started) {
        m_reportedMonitoringFailure.clear();
        return;
    }
    // Reported once; nothing is retried: the next change of the session or of the
    // device tries again.
    logLine("Live monitoring could not start: %s", why.description.c_str());
    if (why.description == m_reportedMonitoringFailure)
        return;
    m_reportedMonitoringFailure = why.description;
    UserInterfaceHooks::showError(
        Error { why.domain, why.code, localized("The inputs cannot be heard while stopped.") + " " + why.description });
}

void KRTransport::prepareMonitoring(KRRunningGraph& graph)
{
    graph.applyParameters(describeCurrentSession());
    graph.setMasterVolume(m_host.masterVolume());
    graph.setMeteringEnabled(true);
}

bool KRTransport::buildLiveMonitoringGraph(Error* why)
{
    if (m_buildLiveMonitoringGraph)
        return m_buildLiveMonitoringGraph(why);
    if (!m_host.currentSession())
        return true; // nothing to monitor; nothing to report
    Running previous;
    if (!handOver(
            KRRunningGraph::Kind::LiveMonitoring, [this](KRRunningGraph& graph) { prepareMonitoring(graph); },
            &previous, why))
        return false;
    takeApart(previous);
    m_host.setMeteringEnabled(true);
    return true;
}

void KRTransport::teardownAudioGraph()
{
    if (m_teardownAudioGraph) {
        m_teardownAudioGraph();
        return;
    }
    deleteAudioGraph();
}

// The running graph -------------------------------------------------------------------

bool KRTransport::handOver(
    KRRunningGraph::Kind kind, const std::function<void(KRRunningGraph&)>& prepare, Running* previous, Error* why)
{
    if (m_delayedLiveMonitoringCreationTimer && kind != KRRunningGraph::Kind::LiveMonitoring) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    Running next;
    next.graph = session ? m_buildGraph(describeCurrentSession(), kind) : nullptr;
    if (!next.graph) {
        logLine("Can't create audio graph for current session");
        return fail(why, Error::cocoa(-1, localized("The session's audio graph could not be built.")));
    }
    auto output = std::make_shared<VNOutputAudioUnit>();
    output->attach(next.graph->output());
    next.output = output;
    VNAudioSession& audioSession = VNAudioSession::sharedInstance();
    if (!audioSession.setCategory(kAudioSessionCategoryPlayAndRecord, nullptr)) {
        logLine("Can't set required audio session category");
        return fail(why, Error::cocoa(-1, localized("The audio session refused to play and record.")));
    }
    audioSession.setActive(true, nullptr);
    if (!output->initialize()) {
        logLine("Can't initialize audio graph");
        const Error& device = output->deviceError();
        return fail(why,
            device.description.empty()
                ? Error::cocoa(-1, localized("A unit of the session's audio graph could not be started."))
                : device);
    }
    if (prepare)
        prepare(*next.graph);
    // The players' audio where the graph starts is read in before the device plays it,
    // wherever the graph was told to start (or left at its beginning).
    if (const std::optional<double> start = next.graph->position())
        next.graph->readAheadOf(*start);
    waitForReadAhead(*next.graph);
    // From the device's next cycle on the new graph plays; the one it replaces stops.
    if (!output->start()) {
        logLine("Can't start audio graph");
        output->uninitialize();
        return fail(why, Error::cocoa(-1, localized("The session's audio graph could not be started.")));
    }
    Running replaced = std::exchange(m_running, std::move(next));
    m_meterTaps.reset();
    if (replaced.output && replaced.output->running())
        replaced.output->stop();
    if (previous)
        *previous = std::move(replaced);
    else
        takeApart(replaced);
    return true;
}

KRTransport::Running KRTransport::takeBack()
{
    Running running = std::exchange(m_running, Running {});
    m_meterTaps.reset();
    if (running.output && running.output->running())
        running.output->stop();
    return running;
}

void KRTransport::takeApart(Running& running)
{
    if (running.output && running.output->running()) {
        // A device cycle stuck when it was taken back may still render it: it stays whole
        // until the device has left it.
        m_parked.push_back(std::exchange(running, Running {}));
        if (!m_parkedTimer)
            m_parkedTimer = m_loop.scheduleTimer(kParkedRetryInterval, true, [this](Timer&) { takeApartParked(); });
        return;
    }
    if (running.output && running.output->initialized())
        running.output->uninitialize();
    running = Running {};
}

void KRTransport::takeApartParked()
{
    if (!VNInputOutputAudioUnit::sharedInstance()->handedOver())
        return;
    std::vector<Running> parked = std::move(m_parked);
    m_parked.clear();
    for (Running& running : parked) {
        running.output->stop();
        takeApart(running);
    }
    if (m_parked.empty() && m_parkedTimer) {
        m_parkedTimer->invalidate();
        m_parkedTimer.reset();
    }
}

bool KRTransport::createAudioGraph(bool liveMonitoring)
{
    Error why;
    return handOver(liveMonitoring ? KRRunningGraph::Kind::LiveMonitoring : KRRunningGraph::Kind::PlaybackAndRecording,
        {}, nullptr, &why);
}

std::shared_ptr<const KRMeterTaps> KRTransport::meterTaps() const
{
    if (!m_meterTaps) {
        std::vector<KRMeterTap> taps;
        if (m_running.graph)
            taps = m_running.graph->meterTaps();
        m_meterTaps = std::make_shared<const KRMeterTaps>(m_running.output, std::move(taps));
        // Without a graph the empty table is not kept: the next graph makes its own.
        if (!m_running.output)
            return std::exchange(m_meterTaps, nullptr);
    }
    return m_meterTaps;
}

std::vector<KRMeterLevel> KRTransport::meterLevels() const
{
    if (!m_running.graph)
        return {};
    return m_running.graph->meterLevels();
}

std::optional<double> KRTransport::graphPosition() const
{
    if (!m_running.graph)
        return std::nullopt;
    return m_running.graph->position();
}

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> KRTransport::liveRecordingSegments(
    const KRSoundTrack& track) const
{
    if (!m_running.graph)
        return std::nullopt;
    return m_running.graph->liveRecordingSegments(track);
}

void KRTransport::deleteAudioGraph()
{
    Running running = takeBack();
    takeApart(running);
}

void KRTransport::audioGraphRequestsReinitialization()
{
    if (m_playing) {
        stop();
        play();
    } else {
        startLiveMonitoring();
    }
}

// What the model stored, into the running graph ------------------------------------------

void KRTransport::applyBusSoloMute()
{
    if (m_running.graph && m_host.currentSession())
        m_running.graph->applyBusSoloMute(describeCurrentSession());
}

void KRTransport::setMasterVolume(float volume)
{
    if (m_running.graph)
        m_running.graph->setMasterVolume(volume);
}

void KRTransport::setPlaybackRate(float rate)
{
    if (m_running.graph)
        m_running.graph->setPlaybackRate(rate);
}

void KRTransport::setPlaybackCents(float cents)
{
    if (m_running.graph)
        m_running.graph->setPlaybackCents(cents);
}

void KRTransport::setMetronomeEnabled(bool enabled)
{
    if (m_running.graph)
        m_running.graph->setMetronomeEnabled(enabled);
}

void KRTransport::setTempo(double tempo)
{
    if (m_running.graph)
        m_running.graph->setTempo(float(tempo));
}

void KRTransport::applyEffectParameters(const std::string& name, KRPlugin& plugin, const Value::Dictionary& parameters,
    bool appliesToRunningUnits, float tempo)
{
    const std::shared_ptr<VNAudioUnit> unit = m_running.graph ? m_running.graph->unitNamed(name) : nullptr;
    if (!unit)
        return; // the next graph makes its unit with the new settings
    if (appliesToRunningUnits)
        plugin.setParameters(parameters, unit.get(), tempo);
    else
        audioGraphRequestsReinitialization();
}

std::shared_ptr<VNAudioUnit> KRTransport::runningUnitNamed(std::string_view name) const
{
    return m_running.graph ? m_running.graph->unitNamed(name) : nullptr;
}

void KRTransport::moveTo(double seconds)
{
    if (!m_running.graph)
        return;
    // The jump lands once the audio there is read ahead, the graph playing on meanwhile
    // (the seek announces it again, as the same jump).
    m_running.graph->readAheadOf(seconds);
    waitForReadAhead(*m_running.graph);
    m_running.graph->setCurrentPosition(seconds);
}

// Transport -----------------------------------------------------------------------------

void KRTransport::play()
{
    if (m_playing)
        return;
    if (AudioSession::shared().isLatencyAudible())
        recordSetting();
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    m_host.willChangeValueForKey(KRModelPlayingKey);
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    // Chunks recorded from now on live in the session's folder, so a recording that never
    // stops (a crash) is recovered when the session opens again.
    m_takePlace = session ? KRTakePlace::inSession(session->url()) : nullptr;
    // A take begun in the graph's first cycles is journaled before this play's allowance
    // is known (below): it gets the last play's, on the device that stays open.
    if (m_takePlace)
        m_takePlace->setLatencyAllowance(m_latencyAllowance);
    const double position = m_host.currentPosition();
    // Everything is set before the device plays the graph: its first cycle is right.
    // Arming that opened the device itself learns only here, with the device open, that
    // the microphone did not open: the graph never records, playback goes on.
    bool refused = false;
    auto prepare = [&](KRRunningGraph& graph) {
        refused = m_recording && refusedForMissingMicrophone();
        graph.applyParameters(describeCurrentSession());
        graph.setPlaybackRate(m_host.playbackRate());
        graph.setPlaybackCents(m_host.playbackCents());
        graph.setMetronomeEnabled(m_host.metronomeEnabled());
        graph.setRecordingEnabled(m_recording && !refused);
        graph.setMasterVolume(m_host.masterVolume());
        graph.setCurrentPosition(position);
    };
    Running monitoring;
    Error why;
    if (handOver(KRRunningGraph::Kind::PlaybackAndRecording, prepare, &monitoring, &why)) {
        takeApart(monitoring);
        if (refused) {
            m_host.willChangeValueForKey(KRModelRecordingKey);
            m_recording = false;
            m_host.didChangeValueForKey(KRModelRecordingKey);
        }
        m_playStartPosition = position;
        m_playing = true;
        // What the device granted, and the converters it put around this graph, are
        // known only now; by the time the takes are saved the device plays another graph.
        const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
        m_latencyAllowance = recordingLatencyAllowance(AudioSession::shared().IOBufferDuration(), io.deviceLatency(),
            io.converterDelay() + io.voiceProcessingDelay());
        if (m_takePlace)
            m_takePlace->setLatencyAllowance(m_latencyAllowance);
        m_host.setMeteringEnabled(true);
        postStateDidChange();
    } else {
        // Whatever ran (live monitoring) plays on: a graph that could not have the
        // device it asked for left the device as it was.
        showAudioFailedAlert();
    }
    m_host.didChangeValueForKey(KRModelPlayingKey);
}

bool KRTransport::refusedForMissingMicrophone() const
{
    // Only the device open now counts: a later one may well open the microphone.
    const auto& io = VNInputOutputAudioUnit::sharedInstance();
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    if (!io->isDeviceOpen() || !io->inputUnavailable() || !session)
        return false;
    const auto& tracks = session->tracks();
    if (std::none_of(tracks.begin(), tracks.end(),
            [](const auto& track) { return track->recordable() && track->input() == kMicInput; }))
        return false;
    const Error& why = io->inputError();
    UserInterfaceHooks::showError(Error { why.domain, why.code,
        localized("Recording needs the microphone, which could not be opened.") + " " + why.description });
    return true;
}

void KRTransport::showAudioFailedAlert()
{
    UserInterfaceHooks::requestAlert(localized("Audio Failed"),
        localized("Could not initialize audio with configured parameters. Please check settings, availability of "
                  "inputs and try again"),
        localized("Done"), { localized("Retry") }, [this](int button) {
            if (button != 0)
                play();
        });
}

void KRTransport::recordSetting()
{
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    if (!session)
        return;
    auto armedMic
        = [](const std::shared_ptr<KRSoundTrack>& track) { return track->recordable() && track->input() == kMicInput; };
    const auto& tracks = session->tracks();
    if (auto it = std::find_if(tracks.begin(), tracks.end(), armedMic); it != tracks.end()) {
        if (m_recording) {
            m_host.setTrackMute(*it, true);
        } else {
            m_host.setTrackMute(*it, false);
            (*it)->setRecordable(false);
        }
    }
    if (m_host.willRecord()) {
        auto mic = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; });
        if (mic != tracks.end() && !(*mic)->recordable())
            (*mic)->setRecordable(true);
    }
}

void KRTransport::cancelPreRoll()
{
    if (m_preRollTimer) {
        m_preRollTimer->invalidate();
        m_preRollTimer.reset();
    }
}

void KRTransport::stop()
{
    cancelPreRoll();
    if (m_host.willRecord()) {
        removeCopiedTrack();
        m_host.setWillRecord(false);
    }
    for (const char* key :
        { KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey })
        m_host.willChangeValueForKey(key);
    m_host.setMeteringEnabled(false);
    const bool wasPlaying = m_playing;
    // Monitoring takes the device's next cycle; the playback graph stops behind it.
    Running played;
    Error why;
    bool monitoring = false;
    if (wasPlaying || !m_running) {
        if (m_buildLiveMonitoringGraph) {
            played = takeBack();
        } else if (m_host.currentSession()) {
            monitoring = handOver(
                KRRunningGraph::Kind::LiveMonitoring, [this](KRRunningGraph& graph) { prepareMonitoring(graph); },
                &played, &why);
            if (!monitoring)
                played = takeBack();
        } else {
            played = takeBack();
        }
    }
    std::vector<KRRecordedTake> recorded;
    if (played.graph) {
        played.graph->setRecordingEnabled(false);
        recorded = played.graph->recordedTakes();
    }
    saveTakes(m_host.currentSession(), recorded);
    takeApart(played);
    m_recording = false;
    m_playing = false;
    for (const char* key :
        { KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey })
        m_host.didChangeValueForKey(key);
    m_host.setCurrentPosition(m_playStartPosition);
    postStateDidChange();
    if (monitoring) {
        m_host.setMeteringEnabled(true);
        liveMonitoringDidStart(true, why);
    } else if (wasPlaying || !m_running) {
        if (m_buildLiveMonitoringGraph || !m_host.currentSession())
            startLiveMonitoring();
        else
            liveMonitoringDidStart(false, why);
    }
}

void KRTransport::stopPlay()
{
    cancelPreRoll();
    for (const char* key : { KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey })
        m_host.willChangeValueForKey(key);
    m_host.setMeteringEnabled(false);
    Running played = takeBack();
    takeApart(played);
    m_playing = false;
    for (const char* key : { KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey })
        m_host.didChangeValueForKey(key);
}

void KRTransport::record()
{
    if (m_recording)
        return;
    // Arming would record silence; playback goes on.
    if (refusedForMissingMicrophone())
        return;
    if (m_playing) {
        stopPlay();
        startRecording();
        return;
    }
    const double position = m_host.currentPosition();
    if (position > KRTransportHost::kPreRollDuration) {
        m_host.setWillRecord(true);
        m_host.setCurrentPosition(position - KRTransportHost::kPreRollDuration);
        copyAndCreateTempTrack();
        muteSetting();
        play();
        cancelPreRoll();
        m_preRollTimer = m_loop.scheduleTimer(KRTransportHost::kPreRollDuration, false, [this](Timer&) {
            m_preRollTimer.reset();
            startRecording();
        });
        return;
    }
    startRecording();
}

void KRTransport::startRecording()
{
    // Any arming makes a pending pre-roll arming pointless.
    cancelPreRoll();
    if (m_host.willRecord())
        unmuteSetting();
    // The pre-roll's playback may have opened the device without the microphone.
    if (refusedForMissingMicrophone())
        return;
    m_host.willChangeValueForKey(KRModelRecordingKey);
    m_recording = true;
    if (m_running.graph)
        m_running.graph->setRecordingEnabled(true);
    m_host.didChangeValueForKey(KRModelRecordingKey);
    if (VNAudioSession::sharedInstance().autoStartRecording() && !m_playing)
        play();
    postStateDidChange();
}

void KRTransport::copyAndCreateTempTrack()
{
    m_extraTrack.reset();
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    if (!session)
        return;
    const auto& tracks = session->tracks();
    auto mic = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; });
    if (mic == tracks.end())
        return;
    std::shared_ptr<KRSoundTrack> copy = (*mic)->copy();
    copy->setRecordable(false);
    // The copy only lets the existing audio be heard during the pre-roll: it is no edit
    // of the user's, so it leaves nothing to undo.
    UndoManager* undo = m_host.undoManager();
    if (undo)
        undo->disableUndoRegistration();
    if (m_host.addTrack(copy))
        m_extraTrack = std::move(copy);
    if (undo)
        undo->enableUndoRegistration();
}

void KRTransport::removeCopiedTrack()
{
    if (!m_extraTrack)
        return;
    UndoManager* undo = m_host.undoManager();
    if (undo)
        undo->disableUndoRegistration();
    m_host.deleteTrack(m_extraTrack);
    if (undo)
        undo->enableUndoRegistration();
    m_extraTrack.reset();
}

void KRTransport::muteSetting() { setCopiedTrackMuted(false); }

void KRTransport::unmuteSetting() { setCopiedTrackMuted(true); }

void KRTransport::setCopiedTrackMuted(bool muted)
{
    const std::shared_ptr<KRSoundSession>& session = m_host.currentSession();
    if (!m_extraTrack || !session)
        return;
    const auto& tracks = session->tracks();
    if (std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; }))
        m_host.setTrackMute(m_extraTrack, muted);
}

// Metering ------------------------------------------------------------------------------

void KRTransport::setMeteringEnabled(bool enabled)
{
    if (m_running.graph)
        m_running.graph->setMeteringEnabled(enabled);
    if (m_meteringTimer) {
        m_meteringTimer->invalidate();
        m_meteringTimer.reset();
    }
    if (enabled && m_playing)
        m_meteringTimer = DisplayLink::create([this](DisplayLink&) { m_host.meteringTimerDidFire(); });
}

void KRTransport::meteringTimerDidFire()
{
    if (!m_running.graph)
        return;
    m_host.graphPositionDidAdvance(m_running.graph->position().value_or(0.0));
    const KRMeterTable& table = KRMeterTable::sharedTable();
    Value::Array levels;
    for (const KRMeterLevel& level : m_running.graph->meterLevels()) {
        Value::Dictionary entry {
            { "Channel", Value(int64_t(level.channel)) },
            { "Amplitude", Value(double(table.amplitudeForDecibels(level.decibels))) },
        };
        // The notification carries data only: a track or bus is named by its routing name.
        if (level.bus)
            entry.emplace("Bus", Value(level.bus->name()));
        levels.push_back(Value(std::move(entry)));
    }
    m_center.post(KRModelOutputStatisticsDidChangeNotification, model(),
        Value(Value::Dictionary { { KRModelVolumeLevelsKey, Value(std::move(levels)) } }));
}

// Takes ---------------------------------------------------------------------------------

double KRTransport::recordingLatencyAllowance(double ioBufferDuration, double deviceLatency, double inputDelay)
{
    // In doubles all through: a duration rounded to float places the take a frame late.
    const double buffers = ioBufferDuration < 0.07 ? 2.0 * ioBufferDuration : 0.22;
    return std::max(buffers, deviceLatency) + inputDelay;
}

void KRTransport::saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session)
{
    saveTakes(session, m_running.graph ? m_running.graph->recordedTakes() : std::vector<KRRecordedTake> {});
}

void KRTransport::saveTakes(const std::shared_ptr<KRSoundSession>& session, const std::vector<KRRecordedTake>& recorded)
{
    // A stop with nothing recorded (playing, or a take without a sound or a note) has
    // nothing to optimize and shows nothing.
    const bool holdsTakes = std::any_of(recorded.begin(), recorded.end(), [](const KRRecordedTake& take) {
        return take.track && (take.isMusic ? !take.musicSegments.empty() : !take.chunks.empty());
    });
    const int progress = holdsTakes ? UserInterfaceHooks::showProgress(localized("Optimizing...")) : 0;
    // The allowance of the graph that recorded, as play found it: the device has been
    // handed the next graph (monitoring, or silence) by now.
    const double allowance = m_latencyAllowance;
    const std::filesystem::path folder = session ? session->url() : std::filesystem::path();

    struct Written {
        std::shared_ptr<KRSoundTrack> track;
        KRTakeWriter::Result result;
    };
    ++m_takeSavesInFlight;
    // Files are written in the background; the takes join their tracks on the main thread.
    GlobalQueue::asyncThenMain(
        [recorded, allowance, folder] {
            std::vector<Written> written;
            for (const KRRecordedTake& take : recorded)
                if (!take.isMusic && !take.chunks.empty() && take.track)
                    written.push_back({ take.track,
                        KRTakeWriter::writeTakes(
                            take.chunks, *take.track->format(), take.sampleRate, folder, allowance) });
            return written;
        },
        [this, alive = std::weak_ptr<bool>(m_alive), recorded, session, progress](std::vector<Written> written) {
            bool added = false;
            std::vector<Error> errors;
            for (Written& each : written) {
                for (auto& segment : each.result.takes)
                    added = each.track->addSegment(segment) || added;
                errors.insert(errors.end(), each.result.errors.begin(), each.result.errors.end());
            }
            const double tempo = session ? session->tempo() : 120.0;
            const float threshold
                = session && session->quantization() ? 1.0f / float(session->quantization()) : INFINITY;
            for (const KRRecordedTake& take : recorded) {
                if (!take.isMusic || !take.track)
                    continue;
                for (const auto& segment : take.musicSegments) {
                    const VNTimeRange range = segment->range();
                    const float beats = float(range.duration * tempo / 60.0);
                    float whole = std::trunc(beats);
                    if (beats - whole >= threshold)
                        whole += 1;
                    // A take shorter than a beat that holds notes would hide them; one
                    // without notes (the position jumped at once) holds nothing to keep.
                    if (whole == 0 && segment->notes()->noteCount() > 0)
                        whole = 1;
                    if (whole == 0)
                        continue;
                    segment->setRange({ range.location, double(whole) * 60.0 / tempo });
                    added = take.track->addSegment(segment) || added;
                }
            }
            const bool transportLives = !alive.expired();
            // The takes just added are one undo step, named after what made them.
            if (added && transportLives)
                if (UndoManager* undo = m_host.undoManager())
                    undo->nameOpenStep("Record");
            if (added && session && transportLives) {
                Error error;
                if (!m_host.saveSession(*session, &error)) {
                    // The takes' files stay in the session folder and the takes in the
                    // session: the next save that succeeds names them.
                    logLine("Can't write the session after recording: %s", error.description.c_str());
                    errors.push_back(Error { error.domain, error.code,
                        localized("The recording was kept, but the session could not be "
                                  "saved. Free some space and save again.")
                            + " " + error.description });
                }
            }
            if (transportLives) {
                --m_takeSavesInFlight;
                m_center.post(KRModelStateDidChangeNotification, model());
            }
            UserInterfaceHooks::hideProgress(progress);
            for (const Error& error : errors)
                UserInterfaceHooks::showError(error);
        },
        QueuePriority::Background);
}
