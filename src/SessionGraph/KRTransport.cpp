#include "KRTransport.h"

#include "AudioSession.h"
#include "GlobalQueue.h"
#include "KRMeterTable.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTakeJournal.h"
#include "KRTakeWriter.h"
#include "KRUndo.h"
#include "Localization.h"
#include "Log.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr const char* kReinitializationNotification = "KRAudioUnitRequestsForReinitialization";
constexpr const char* kMicInput = "mic";

UndoManager* undoManager() { return KRUndo::sharedModel().undoManager().get(); }

// The session's latency rule: an input heard more than 60 ms late is better not heard.
bool latencyIsAudible() { return AudioSession::shared().preferredIOBufferDuration() * 1000.0 > 60.0; }

} // namespace

KRTransport::KRTransport(KRModel& model, GraphBuilder buildGraph)
    : m_model(model)
    , m_center(model.notificationCenter())
    , m_loop(model.runLoop())
    , m_buildGraph(buildGraph ? std::move(buildGraph) : GraphBuilder(&KRRunningGraph::build))
{
}

KRTransport::~KRTransport()
{
    // Timers and the display link call back into the transport: none may outlive it.
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
    cancelPreRoll();
    if (m_meteringTimer)
        m_meteringTimer->invalidate();
    if (m_outputAudioUnit) {
        if (m_outputAudioUnit->running())
            m_outputAudioUnit->stop();
        deleteAudioGraph();
    }
}

void KRTransport::postStateDidChange()
{
    m_model.postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(&m_model));
}

KRGraphDescription KRTransport::describeCurrentSession() const
{
    return KRGraphDescription::of(*m_model.currentSession(), m_model);
}

// Live monitoring ---------------------------------------------------------------------

void KRTransport::setLiveMonitoringHooks(std::function<bool()> build, std::function<void()> teardown)
{
    m_buildLiveMonitoringGraph = std::move(build);
    m_teardownAudioGraph = std::move(teardown);
}

bool KRTransport::startLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
    m_delayedLiveMonitoringCreationTimer = m_loop.scheduleTimer(
        KRModel::kLiveMonitoringDelay, false, [this](Timer& timer) { startLiveMonitoringTimerDidFire(timer); });
    return true;
}

void KRTransport::stopLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    teardownAudioGraph();
}

void KRTransport::startLiveMonitoringTimerDidFire(Timer& timer)
{
    VN_ASSERT(&timer == m_delayedLiveMonitoringCreationTimer.get());
    // The timer stays alive until the loop is done with it; forget our reference only.
    std::shared_ptr<Timer> kept = std::move(m_delayedLiveMonitoringCreationTimer);
    if (m_playing)
        return;
    if (!buildLiveMonitoringGraph()) {
        teardownAudioGraph();
        startLiveMonitoring();
    }
}

bool KRTransport::buildLiveMonitoringGraph()
{
    if (m_buildLiveMonitoringGraph)
        return m_buildLiveMonitoringGraph();
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    if (!session)
        return true; // nothing to monitor; not a failure to retry
    if (!createAudioGraph(true))
        return false;
    m_graph->applyParameters(describeCurrentSession());
    m_graph->setMasterVolume(m_model.masterVolume());
    m_model.setMeteringEnabled(true);
    return m_outputAudioUnit->start();
}

void KRTransport::teardownAudioGraph()
{
    if (m_teardownAudioGraph) {
        m_teardownAudioGraph();
        return;
    }
    if (m_outputAudioUnit && m_outputAudioUnit->running())
        m_outputAudioUnit->stop();
    deleteAudioGraph();
}

// The running graph -------------------------------------------------------------------

bool KRTransport::createAudioGraph(bool liveMonitoring)
{
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    std::shared_ptr<KRRunningGraph> graph;
    if (session)
        graph = m_buildGraph(describeCurrentSession(), liveMonitoring ? KRRunningGraph::Kind::LiveMonitoring
                                                                      : KRRunningGraph::Kind::PlaybackAndRecording);
    VNAudioSession& audioSession = VNAudioSession::sharedInstance();
    if (!graph) {
        audioSession.setActive(false, nullptr);
        logLine("Can't create audio graph for current session");
        return false;
    }
    m_graph = std::move(graph);
    m_meterTaps.reset();
    m_outputAudioUnit = std::make_shared<VNOutputAudioUnit>();
    m_outputAudioUnit->attach(m_graph->output());
    if (!audioSession.setCategory(kAudioSessionCategoryPlayAndRecord, nullptr)) {
        logLine("Can't set required audio session category");
        return false;
    }
    audioSession.setActive(true, nullptr);
    if (!m_outputAudioUnit->initialize()) {
        logLine("Can't initialize audio graph");
        return false;
    }
    m_reinitializationObserver = m_center.addObserver(kReinitializationNotification, nullptr,
        [this](const Notification&) { audioGraphRequestsReinitialization(); });
    return true;
}

std::shared_ptr<const KRMeterTaps> KRTransport::meterTaps() const
{
    if (!m_meterTaps) {
        std::vector<KRMeterTap> taps;
        if (m_graph)
            taps = m_graph->meterTaps();
        m_meterTaps = std::make_shared<const KRMeterTaps>(m_outputAudioUnit, std::move(taps));
        // Without a graph the empty table is not kept: the next graph makes its own.
        if (!m_outputAudioUnit)
            return std::exchange(m_meterTaps, nullptr);
    }
    return m_meterTaps;
}

std::vector<KRMeterLevel> KRTransport::meterLevels() const
{
    if (!m_graph)
        return {};
    return m_graph->meterLevels();
}

std::optional<double> KRTransport::graphPosition() const
{
    if (!m_graph)
        return std::nullopt;
    return m_graph->position();
}

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> KRTransport::liveRecordingSegments(
    const KRSoundTrack& track) const
{
    if (!m_graph)
        return std::nullopt;
    return m_graph->liveRecordingSegments(track);
}

void KRTransport::deleteAudioGraph()
{
    m_meterTaps.reset();
    if (m_reinitializationObserver) {
        m_center.removeObserver(m_reinitializationObserver);
        m_reinitializationObserver = {};
    }
    if (m_outputAudioUnit) {
        m_outputAudioUnit->uninitialize();
        m_outputAudioUnit.reset();
    }
    m_graph.reset();
    // The registries' units serve every graph in turn: free them for the next one.
    for (const auto& list : {m_model.inputs(), m_model.outputs(), m_model.effects()})
        for (const KRUnitInfo& info : list)
            if (info.audioUnit && info.audioUnit->provider())
                info.audioUnit->detach(info.audioUnit->provider().get());
    VNAudioSession::sharedInstance().setActive(false, nullptr);
}

void KRTransport::audioGraphRequestsReinitialization()
{
    if (m_playing) {
        stop();
        play();
    } else {
        stopLiveMonitoring();
        startLiveMonitoring();
    }
}

// What the model stored, into the running graph ------------------------------------------

void KRTransport::applyBusSoloMute()
{
    if (m_graph && m_model.currentSession())
        m_graph->applyBusSoloMute(describeCurrentSession());
}

void KRTransport::setTrackVolume(float volume, const KRSoundBus& track)
{
    if (m_graph)
        m_graph->setTrackVolume(volume, track);
}

void KRTransport::setSendLevel(float level, const KRSoundBus& track, const std::string& bus)
{
    if (m_graph)
        m_graph->setSendLevel(level, track, bus);
}

void KRTransport::setLeftPan(float pan, const KRSoundBus& track)
{
    if (m_graph)
        m_graph->setLeftPan(pan, track);
}

void KRTransport::setRightPan(float pan, const KRSoundBus& track)
{
    if (m_graph)
        m_graph->setRightPan(pan, track);
}

void KRTransport::setMasterVolume(float volume)
{
    if (m_graph)
        m_graph->setMasterVolume(volume);
}

void KRTransport::setPlaybackRate(float rate)
{
    if (m_graph)
        m_graph->setPlaybackRate(rate);
}

void KRTransport::setPlaybackCents(float cents)
{
    if (m_graph)
        m_graph->setPlaybackCents(cents);
}

void KRTransport::setMetronomeEnabled(bool enabled)
{
    if (m_graph)
        m_graph->setMetronomeEnabled(enabled);
}

void KRTransport::setTempo(double tempo)
{
    if (m_graph)
        m_graph->setTempo(float(tempo));
}

void KRTransport::moveTo(double seconds)
{
    if (m_graph)
        m_graph->setCurrentPosition(seconds);
}

// Transport -----------------------------------------------------------------------------

void KRTransport::play()
{
    if (m_playing)
        return;
    if (latencyIsAudible())
        recordSetting();
    stopLiveMonitoring();
    m_model.willChangeValueForKey(KRModelPlayingKey);
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    // Chunks recorded from now on live in the session's folder, so a recording that never
    // stops (a crash) is recovered when the session opens again.
    KRTakeJournal::setRecordingPlace(session ? session->url() : std::filesystem::path());
    if (createAudioGraph(false)) {
        // Arming that opened the device itself learns only now that the microphone
        // did not open: the graph never records, playback goes on.
        if (m_recording && refusedForMissingMicrophone()) {
            m_model.willChangeValueForKey(KRModelRecordingKey);
            m_recording = false;
            m_model.didChangeValueForKey(KRModelRecordingKey);
        }
        m_playStartPosition = m_model.currentPosition();
        m_playing = true;
        // What the device granted is known only now.
        const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
        KRTakeJournal::setLatencyAllowance(recordingLatencyAllowance(AudioSession::shared().IOBufferDuration(),
                                                                     io.deviceLatency(),
                                                                     io.converterDelay() + io.voiceProcessingDelay()));
        m_graph->applyParameters(describeCurrentSession());
        m_graph->setPlaybackRate(m_model.playbackRate());
        m_graph->setPlaybackCents(m_model.playbackCents());
        m_graph->setMetronomeEnabled(m_model.metronomeEnabled());
        m_graph->setRecordingEnabled(m_recording);
        m_graph->setMasterVolume(m_model.masterVolume());
        m_model.setMeteringEnabled(true);
        m_model.setCurrentPosition(m_model.currentPosition());
        if (!m_outputAudioUnit->start())
            logLine("Can't start audio graph");
        postStateDidChange();
    } else {
        showAudioFailedAlert();
    }
    m_model.didChangeValueForKey(KRModelPlayingKey);
}

bool KRTransport::refusedForMissingMicrophone() const
{
    // Only the device open now counts: a later one may well open the microphone.
    const auto& io = VNInputOutputAudioUnit::sharedInstance();
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    if (!io->isDeviceOpen() || !io->inputUnavailable() || !session)
        return false;
    const auto& tracks = session->tracks();
    if (std::none_of(tracks.begin(), tracks.end(),
                     [](const auto& track) { return track->recordable() && track->input() == kMicInput; }))
        return false;
    const Error& why = io->inputError();
    UserInterfaceHooks::showError(Error { why.domain, why.code,
                                          localized("Recording needs the microphone, which could not be opened.") +
                                              " " + why.description });
    return true;
}

void KRTransport::showAudioFailedAlert()
{
    UserInterfaceHooks::requestAlert(localized("Audio Failed"),
        localized("Could not initialize audio with configured parameters. Please check settings, availability of "
                  "inputs and try again"),
        localized("Done"), {localized("Retry")}, [this](int button) {
            if (button != 0)
                m_model.play();
        });
}

void KRTransport::recordSetting()
{
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    if (!session)
        return;
    auto armedMic = [](const std::shared_ptr<KRSoundTrack>& track) {
        return track->recordable() && track->input() == kMicInput;
    };
    const auto& tracks = session->tracks();
    if (auto it = std::find_if(tracks.begin(), tracks.end(), armedMic); it != tracks.end()) {
        if (m_recording) {
            m_model.setTrackMute(*it, true);
        } else {
            m_model.setTrackMute(*it, false);
            (*it)->setRecordable(false);
        }
    }
    if (m_model.willRecord()) {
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
    if (m_model.willRecord()) {
        removeCopiedTrack();
        m_model.setWillRecord(false);
    }
    for (const char* key : {KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        m_model.willChangeValueForKey(key);
    m_model.setMeteringEnabled(false);
    if (m_outputAudioUnit) {
        if (m_outputAudioUnit->running())
            m_outputAudioUnit->stop();
        m_graph->setRecordingEnabled(false);
    }
    saveRecordedSegmentsOfSession(m_model.currentSession());
    m_recording = false;
    deleteAudioGraph();
    m_playing = false;
    for (const char* key : {KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        m_model.didChangeValueForKey(key);
    m_model.setCurrentPosition(m_playStartPosition);
    postStateDidChange();
    startLiveMonitoring();
}

void KRTransport::stopPlay()
{
    cancelPreRoll();
    for (const char* key : {KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        m_model.willChangeValueForKey(key);
    m_model.setMeteringEnabled(false);
    if (m_outputAudioUnit && m_outputAudioUnit->running())
        m_outputAudioUnit->stop();
    deleteAudioGraph();
    m_playing = false;
    for (const char* key : {KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        m_model.didChangeValueForKey(key);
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
    const double position = m_model.currentPosition();
    if (position > KRModel::kPreRollDuration) {
        m_model.setWillRecord(true);
        m_model.setCurrentPosition(position - KRModel::kPreRollDuration);
        copyAndCreateTempTrack();
        muteSetting();
        play();
        cancelPreRoll();
        m_preRollTimer = m_loop.scheduleTimer(KRModel::kPreRollDuration, false, [this](Timer&) {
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
    if (m_model.willRecord())
        unmuteSetting();
    // The pre-roll's playback may have opened the device without the microphone.
    if (refusedForMissingMicrophone())
        return;
    m_model.willChangeValueForKey(KRModelRecordingKey);
    m_recording = true;
    if (m_graph)
        m_graph->setRecordingEnabled(true);
    m_model.didChangeValueForKey(KRModelRecordingKey);
    if (VNAudioSession::sharedInstance().autoStartRecording() && !m_playing)
        play();
    postStateDidChange();
}

void KRTransport::copyAndCreateTempTrack()
{
    m_extraTrack.reset();
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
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
    UndoManager* undo = undoManager();
    if (undo)
        undo->disableUndoRegistration();
    if (m_model.addTrack(copy))
        m_extraTrack = std::move(copy);
    if (undo)
        undo->enableUndoRegistration();
}

void KRTransport::removeCopiedTrack()
{
    if (!m_extraTrack)
        return;
    UndoManager* undo = undoManager();
    if (undo)
        undo->disableUndoRegistration();
    m_model.deleteTrack(m_extraTrack);
    if (undo)
        undo->enableUndoRegistration();
    m_extraTrack.reset();
}

void KRTransport::muteSetting() { setCopiedTrackMuted(false); }

void KRTransport::unmuteSetting() { setCopiedTrackMuted(true); }

void KRTransport::setCopiedTrackMuted(bool muted)
{
    const std::shared_ptr<KRSoundSession>& session = m_model.currentSession();
    if (!m_extraTrack || !session)
        return;
    const auto& tracks = session->tracks();
    if (std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; }))
        m_model.setTrackMute(m_extraTrack, muted);
}

// Metering ------------------------------------------------------------------------------

void KRTransport::setMeteringEnabled(bool enabled)
{
    if (m_graph)
        m_graph->setMeteringEnabled(enabled);
    if (m_meteringTimer) {
        m_meteringTimer->invalidate();
        m_meteringTimer.reset();
    }
    if (enabled && m_playing)
        m_meteringTimer = DisplayLink::create([this](DisplayLink&) { m_model.meteringTimerDidFire(); });
}

void KRTransport::meteringTimerDidFire()
{
    if (!m_graph)
        return;
    m_model.graphPositionDidAdvance(m_graph->position().value_or(0.0));
    const KRMeterTable& table = KRMeterTable::sharedTable();
    Value::Array levels;
    for (const KRMeterLevel& level : m_graph->meterLevels()) {
        Value::Dictionary entry {
            {"Channel", Value(int64_t(level.channel))},
            {"Amplitude", Value(double(table.amplitudeForDecibels(level.decibels)))},
        };
        // The notification carries data only: a track or bus is named by its routing name.
        if (level.bus)
            entry.emplace("Bus", Value(level.bus->name()));
        levels.push_back(Value(std::move(entry)));
    }
    m_center.post(KRModelOutputStatisticsDidChangeNotification, &m_model,
        Value(Value::Dictionary {{KRModelVolumeLevelsKey, Value(std::move(levels))}}));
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
    UserInterfaceHooks::showProgress(localized("Optimizing..."));
    std::vector<KRRecordedTake> recorded;
    if (m_graph)
        recorded = m_graph->recordedTakes();
    // Read while the recording's device is still open: what it granted and reports,
    // and the converters the graph put on either side of it.
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    const double allowance = recordingLatencyAllowance(AudioSession::shared().IOBufferDuration(), io.deviceLatency(),
                                                       io.converterDelay() + io.voiceProcessingDelay());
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
                    written.push_back({take.track, KRTakeWriter::writeTakes(take.chunks, *take.track->format(),
                                                                            take.sampleRate, folder, allowance)});
            return written;
        },
        [this, recorded, session](std::vector<Written> written) {
            bool added = false;
            std::vector<Error> errors;
            for (Written& each : written) {
                for (auto& segment : each.result.takes)
                    added = each.track->addSegment(segment) || added;
                errors.insert(errors.end(), each.result.errors.begin(), each.result.errors.end());
            }
            const double tempo = session ? session->tempo() : 120.0;
            const float threshold = session && session->quantization() ? 1.0f / float(session->quantization())
                                                                         : INFINITY;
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
                    segment->setRange({range.location, double(whole) * 60.0 / tempo});
                    added = take.track->addSegment(segment) || added;
                }
            }
            if (added && session) {
                Error error;
                if (!KRSessionManager(m_model).flushSession(*session, &error)) {
                    // The takes' files stay in the session folder and the takes in the
                    // session: the next save that succeeds names them.
                    logLine("Can't write the session after recording: %s", error.description.c_str());
                    errors.push_back(Error {error.domain, error.code,
                                            localized("The recording was kept, but the session could not be "
                                                      "saved. Free some space and save again.") +
                                                " " + error.description});
                }
            }
            --m_takeSavesInFlight;
            m_center.post(KRModelStateDidChangeNotification, &m_model);
            UserInterfaceHooks::hideProgress();
            for (const Error& error : errors)
                UserInterfaceHooks::showError(error);
        },
        QueuePriority::Background);
}
