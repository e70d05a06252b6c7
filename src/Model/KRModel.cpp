#include "KRModel.h"

#include "AudioSession.h"
#include "FileURL.h"
#include "KRGraphServices.h"
#include "KRPlugin.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRUndo.h"
#include "Log.h"
#include "Sandbox.h"
#include "KRMeterTable.h"
#include "KRMusicSegment.h"
#include "KRSessionManager.h"
#include "KRTakeJournal.h"
#include "KRTakeWriter.h"
#include "GlobalQueue.h"
#include "Localization.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNAudioUnit.h"
#include "VNAudioUnitRegistry.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

KRModel& KRModel::sharedModel()
{
    // Never released: units and observers of the whole process point into it.
    static KRModel* model = [] {
        // The units the shipped property list names.
        VNInputOutputAudioUnit::registerUnitClasses();
        return new KRModel(Sandbox::resource("KRModel.plist"));
    }();
    return *model;
}

KRModel::KRModel(const std::filesystem::path& propertyList, NotificationCenter& center, MainRunLoop& loop)
    : m_center(center)
    , m_loop(loop)
    , m_poster(center, loop)
    , m_registry(propertyList)
{
}

KRModel::~KRModel()
{
    // Timers and the display link call back into the model: none may outlive it.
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

// Registries --------------------------------------------------------------------------

std::vector<KRUnitInfo> KRModel::outputs() const { return m_registry.outputs(); }
std::vector<KRUnitInfo> KRModel::inputs() const { return m_registry.inputs(); }
std::vector<KRUnitInfo> KRModel::effects() const { return m_registry.effects(); }
std::optional<KRUnitInfo> KRModel::inputForName(std::string_view name) const { return m_registry.inputForName(name); }
std::optional<KRUnitInfo> KRModel::outputForName(std::string_view name) const { return m_registry.outputForName(name); }
std::optional<KRUnitInfo> KRModel::effectForName(std::string_view name) const { return m_registry.effectForName(name); }
bool KRModel::addEffect(KRUnitInfo info, const std::string& name) { return m_registry.addEffect(std::move(info), name); }
void KRModel::removeEffectForName(std::string_view name) { m_registry.removeEffectForName(name); }
bool KRModel::addInput(const KRUnitInfo&) { return false; }
void KRModel::removeInput(std::string_view) { }

// Plug-ins ----------------------------------------------------------------------------

bool KRModel::registerPlugin(std::shared_ptr<KRPlugin> plugin) { return m_registry.registerPlugin(std::move(plugin)); }
void KRModel::unregisterPlugin(const KRPlugin* plugin) { m_registry.unregisterPlugin(plugin); }
std::vector<std::shared_ptr<KRPlugin>> KRModel::plugins() const { return m_registry.plugins(); }
std::shared_ptr<KRPlugin> KRModel::pluginForName(std::string_view name) const { return m_registry.pluginForName(name); }

bool KRModel::addEffectWithPlugin(
    const std::shared_ptr<KRPlugin>& plugin, const std::string& name, const Value::Dictionary* parameters)
{
    return m_registry.addEffectWithPlugin(plugin, name, parameters);
}

// Session ---------------------------------------------------------------------------

void KRModel::setCurrentSession(std::shared_ptr<KRSoundSession> session)
{
    VN_ASSERT(MainRunLoop::isMainThread());
    VN_ASSERT(!playing());
    stopLiveMonitoring();
    if (session == m_currentSession) {
        startLiveMonitoring();
        return;
    }
    m_currentSession = std::move(session);

    UserDefaults& defaults = UserDefaults::standard();
    if (m_currentSession)
        defaults.setString(KRLastSessionURLDefault, FileURL::absoluteString(m_currentSession->url()));
    else
        defaults.removeObject(KRLastSessionURLDefault);
    defaults.synchronize();

    m_currentPosition = 0;
    m_center.post(KRModelCurrentSessionDidChangeNotification, this);
    m_center.post(KRModelCurrentPositionDidChangeNotification, this);
    m_center.post(KRModelSetCurrentPositionNotification, this);
    setShowsBuses(recommendsToShowBuses());
    startLiveMonitoring();
}

bool KRModel::recommendsToShowBuses() const
{
    if (!m_currentSession)
        return false;
    std::set<std::string, std::less<>> buses;
    for (const auto& bus : m_currentSession->buses())
        buses.insert(bus->name());
    if (buses.empty())
        return false;
    // Only what tracks feed counts; buses feeding other buses do not.
    for (const auto& track : m_currentSession->tracks()) {
        if (track->output() && buses.contains(*track->output()))
            return true;
        for (const std::string& send : track->sends())
            if (buses.contains(send))
                return true;
    }
    return false;
}

// Flags -------------------------------------------------------------------------------

void KRModel::setShowsBuses(bool showsBuses)
{
    m_showsBuses = showsBuses;
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

// Live monitoring ---------------------------------------------------------------------

void KRModel::setLiveMonitoringHooks(std::function<bool()> build, std::function<void()> teardown)
{
    m_buildLiveMonitoringGraph = std::move(build);
    m_teardownAudioGraph = std::move(teardown);
}

bool KRModel::startLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
    m_delayedLiveMonitoringCreationTimer = m_loop.scheduleTimer(
        kLiveMonitoringDelay, false, [this](Timer& timer) { startLiveMonitoringTimerDidFire(timer); });
    return true;
}

void KRModel::stopLiveMonitoring()
{
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    teardownAudioGraph();
}

void KRModel::startLiveMonitoringTimerDidFire(Timer& timer)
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

bool KRModel::buildLiveMonitoringGraph()
{
    if (m_buildLiveMonitoringGraph)
        return m_buildLiveMonitoringGraph();
    if (!m_graphServices || !m_currentSession)
        return true; // nothing to monitor with; not a failure to retry
    if (!createAudioGraph(true))
        return false;
    m_graphServices->applyParametersOfSession(*m_currentSession, *m_outputAudioUnit);
    m_graphServices->setMasterVolume(m_masterVolume, *m_outputAudioUnit);
    setMeteringEnabled(true);
    return m_outputAudioUnit->start();
}

void KRModel::teardownAudioGraph()
{
    if (m_teardownAudioGraph) {
        m_teardownAudioGraph();
        return;
    }
    if (m_outputAudioUnit && m_outputAudioUnit->running())
        m_outputAudioUnit->stop();
    deleteAudioGraph();
}

// Editing tracks and buses -------------------------------------------------------------

namespace {

bool isAudioTrack(const KRSoundTrack& track)
{
    return track.type() == KRTrackTypeMono || track.type() == KRTrackTypeStereo;
}

UndoManager* undoManager() { return KRUndo::sharedModel().undoManager().get(); }

// The session's latency rule: an input heard more than 60 ms late is better not heard.
bool latencyIsAudible() { return AudioSession::shared().preferredIOBufferDuration() * 1000.0 > 60.0; }

} // namespace

void KRModel::postParametersDidChange(const std::shared_ptr<KRSoundBus>& track)
{
    postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, std::shared_ptr<void>(track));
}

void KRModel::restartLiveMonitoringIfStopped()
{
    if (m_playing)
        return;
    stopLiveMonitoring();
    startLiveMonitoring();
}

void KRModel::applyLatencyGuard(const std::shared_ptr<KRSoundTrack>& track)
{
    if (latencyIsAudible() && track->recordable())
        setTrackMute(track, true);
}

bool KRModel::addTrack(const std::shared_ptr<KRSoundTrack>& track)
{
    if (!m_currentSession || !track || m_currentSession->tracks().size() >= maxTracksNumber())
        return false;
    if (!m_currentSession->addTrack(track)) {
        logLine("Can't add new sound track to session");
        return false;
    }
    setTrackOutput(track, std::string(KRMainOutputName));
    if (UndoManager* undo = undoManager())
        undo->registerUndo(this, [this, track] { deleteTrack(track); });
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
    return true;
}

void KRModel::deleteTrack(const std::shared_ptr<KRSoundTrack>& track)
{
    if (!m_currentSession || !track)
        return;
    Value::Dictionary settings {
        {KRTrackSettingsMutedKey, Value(track->muted())},
        {KRTrackSettingsSoloKey, Value(track->solo())},
        {KRTrackSettingsIndexKey, Value(int64_t(m_currentSession->getIndexOfTrack(track)))},
    };
    if (track->input())
        settings.emplace(KRTrackSettingsInputKey, Value(*track->input()));
    if (track->output())
        settings.emplace(KRTrackSettingsOutputKey, Value(*track->output()));
    // The instrument or input plug-in the input names goes with the track; its undo
    // brings that very unit back, settings and all.
    std::optional<KRUnitInfo> inputEffect = track->input() ? effectForName(*track->input()) : std::nullopt;
    if (UndoManager* undo = undoManager())
        undo->registerUndo(this, [this, track, settings = Value(settings), inputEffect] {
            undoDelete(track, settings, inputEffect);
        });

    setTrackMute(track, false);
    setTrackSolo(track, false);
    if (track->input())
        removeEffectForName(*track->input());
    setTrackInput(track, std::nullopt);
    setTrackOutput(track, std::nullopt);
    m_currentSession->removeTrack(track);
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

void KRModel::undoDelete(const std::shared_ptr<KRSoundTrack>& track, const Value& settings,
    const std::optional<KRUnitInfo>& inputEffect)
{
    if (!m_currentSession || !track)
        return;
    const std::string input = settings[KRTrackSettingsInputKey].stringValue();
    if (inputEffect && !input.empty())
        addEffect(*inputEffect, input);
    setTrackMute(track, settings[KRTrackSettingsMutedKey].boolValue());
    setTrackSolo(track, settings[KRTrackSettingsSoloKey].boolValue());
    setTrackInput(track, input.empty() ? std::nullopt : std::optional<std::string>(input));
    const std::string output = settings[KRTrackSettingsOutputKey].stringValue();
    setTrackOutput(track, output.empty() ? std::nullopt : std::optional<std::string>(output));
    if (UndoManager* undo = undoManager()) {
        undo->registerUndo(this, [this, track] { deleteTrack(track); });
        logLine("stack level %lu", static_cast<unsigned long>(undo->levelsOfUndo()));
    }
    m_currentSession->inserTrack(track, size_t(std::max<int64_t>(settings[KRTrackSettingsIndexKey].integerValue(), 0)));
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

std::shared_ptr<KRSoundBus> KRModel::addBus(const std::string& title)
{
    if (!m_currentSession || m_currentSession->buses().size() >= maxBusesNumber())
        return nullptr;
    std::shared_ptr<KRSoundBus> bus = m_currentSession->createBusWithTitle(title);
    if (!bus)
        return nullptr;
    bus->setVolume(1.0f);
    bus->setOutput(std::string(KRMainOutputName));
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, std::shared_ptr<void>(bus));
    return bus;
}

void KRModel::deleteBus(const std::shared_ptr<KRSoundBus>& bus)
{
    if (!m_currentSession || !bus)
        return;
    const std::shared_ptr<KRSoundBus> kept = bus;
    const std::string name = bus->name();
    auto forget = [&](KRSoundBus& other) {
        if (other.output() == name)
            other.setOutput(std::nullopt);
        std::vector<std::string> sends = other.sends();
        if (std::erase(sends, name))
            other.setSends(sends);
    };
    for (const auto& other : m_currentSession->buses())
        if (other != bus)
            forget(*other);
    // Tracks routed to the bus would otherwise keep a name that leads nowhere.
    for (const auto& track : m_currentSession->tracks())
        forget(*track);
    m_currentSession->removeBus(bus);
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, std::shared_ptr<void>(kept));
    // A monitoring graph still mixing the bus is rebuilt without it.
    restartLiveMonitoringIfStopped();
}

bool KRModel::setTrackOutput(const std::shared_ptr<KRSoundBus>& track, std::optional<std::string> output)
{
    if (!track)
        return true;
    track->setOutput(std::move(output));
    setShowsBuses(recommendsToShowBuses());
    postParametersDidChange(track);
    restartLiveMonitoringIfStopped();
    return true;
}

bool KRModel::setTrackInput(const std::shared_ptr<KRSoundTrack>& track, std::optional<std::string> input)
{
    if (!track)
        return true;
    std::vector<std::shared_ptr<KRSoundTrack>> changed {track};
    // An input feeds one track at a time. No input is no name: it is never shared.
    if (input && m_currentSession) {
        for (const auto& other : m_currentSession->tracks()) {
            if (other == track || other->input() != input)
                continue;
            other->setInput(std::nullopt);
            // Unmuted without a post of its own: it is announced after the chosen track.
            if (other->recordable())
                other->setMuted(false);
            other->setRecordable(false);
            changed.push_back(other);
        }
        if (changed.size() > 1)
            updateEnabledBusInputsToGraph();
    }
    // The unit registered under the previous input goes, unless the input stays.
    if (track->input() && track->input() != input)
        removeEffectForName(*track->input());
    track->setInput(std::move(input));
    if (track->input() && isAudioTrack(*track))
        track->setRecordable(true);
    for (const auto& each : changed)
        postParametersDidChange(each);
    restartLiveMonitoringIfStopped();
    applyLatencyGuard(track);
    return true;
}

void KRModel::setSends(const std::vector<std::string>& sends, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    // A removed send falls silent in the running graph at once; the next graph is built
    // without it (a new send is heard from the next graph on).
    if (m_graphServices && m_outputAudioUnit)
        for (const std::string& old : track->sends())
            if (std::find(sends.begin(), sends.end(), old) == sends.end())
                m_graphServices->setSendLevel(0.0f, *track, old, *m_outputAudioUnit);
    track->setSends(sends);
    setShowsBuses(recommendsToShowBuses());
    postParametersDidChange(track);
    restartLiveMonitoringIfStopped();
}

void KRModel::setVolumeForSend(float level, const std::shared_ptr<KRSoundBus>& track, const std::string& bus)
{
    if (!track)
        return;
    track->setVolumeForSend(level, bus);
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setSendLevel(level, *track, bus, *m_outputAudioUnit);
    postParametersDidChange(track);
}

void KRModel::setInserts(const std::vector<std::string>& inserts, const std::shared_ptr<KRSoundBus>& bus)
{
    if (!bus)
        return;
    bus->setInserts(inserts);
    postParametersDidChange(bus);
    restartLiveMonitoringIfStopped();
}

std::optional<std::string> KRModel::addInsertWithPlugin(const std::shared_ptr<KRPlugin>& plugin,
    const std::shared_ptr<KRSoundBus>& bus)
{
    if (!plugin || !bus || !(plugin->type() & KRPluginTypeEffect))
        return std::nullopt;
    // A unit serves one place of a graph: each insert is an instance of its own.
    const std::string stem = plugin->name() + "-" + bus->name();
    std::string name = stem;
    for (int n = 2; effectForName(name); ++n)
        name = stem + "-" + std::to_string(n);
    if (!addEffectWithPlugin(plugin, name))
        return std::nullopt;
    std::vector<std::string> inserts = bus->inserts();
    inserts.push_back(name);
    setInserts(inserts, bus);
    return name;
}

std::optional<std::string> KRModel::outputBusForTrack(const KRSoundBus& track) const { return track.output(); }

std::optional<std::string> KRModel::inputBusForTrack(const KRSoundBus& track) const { return track.input(); }

std::vector<std::string> KRModel::sendsOfTrack(const KRSoundBus& track) const { return track.sends(); }

void KRModel::setTrackSolo(const std::shared_ptr<KRSoundBus>& track, bool solo)
{
    if (!track)
        return;
    if (solo)
        track->setMuted(false);
    track->setSolo(solo);
    updateEnabledBusInputsToGraph();
    postParametersDidChange(track);
}

void KRModel::setTrackMute(const std::shared_ptr<KRSoundBus>& track, bool mute)
{
    if (!track)
        return;
    if (mute)
        track->setSolo(false);
    track->setMuted(mute);
    updateEnabledBusInputsToGraph();
    postParametersDidChange(track);
}

bool KRModel::isTrackSolo(const KRSoundBus& track) const { return track.solo(); }

bool KRModel::isTrackMute(const KRSoundBus& track) const { return track.muted(); }

namespace {

// The session's tracks, then buses, for which `has` answers true.
template <class Predicate>
std::vector<std::shared_ptr<KRSoundBus>> tracksAndBuses(const KRSoundSession* session, Predicate has)
{
    std::vector<std::shared_ptr<KRSoundBus>> list;
    if (!session)
        return list;
    for (const auto& track : session->tracks())
        if (has(*track))
            list.push_back(track);
    for (const auto& bus : session->buses())
        if (has(*bus))
            list.push_back(bus);
    return list;
}

} // namespace

std::vector<std::shared_ptr<KRSoundBus>> KRModel::soloTracks() const
{
    return tracksAndBuses(m_currentSession.get(), [](const KRSoundBus& bus) { return bus.solo(); });
}

std::vector<std::shared_ptr<KRSoundBus>> KRModel::mutedTracks() const
{
    return tracksAndBuses(m_currentSession.get(), [](const KRSoundBus& bus) { return bus.muted(); });
}

void KRModel::updateEnabledBusInputsToGraph()
{
    if (m_graphServices && m_outputAudioUnit && m_currentSession)
        m_graphServices->applyBusSoloMuteOfSession(*m_currentSession, *m_outputAudioUnit);
}

void KRModel::setVolume(float volume, float dimmer, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    const float previous = track->volume();
    track->setVolume(volume);
    // One gain rule: the graph plays the output at volume x dimmer and applies the
    // segments' fades itself, as monitoring and the export do.
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setTrackVolume(volume * dimmer, *track, *m_outputAudioUnit);
    if (volume != previous)
        postParametersDidChange(track);
}

void KRModel::setVolume(float volume, const std::shared_ptr<KRSoundBus>& track) { setVolume(volume, 1.0f, track); }

float KRModel::volumeOfTrack(const KRSoundBus& track) const { return track.volume(); }

void KRModel::setLeftPan(float pan, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    track->setLeftPan(pan);
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setLeftPan(pan, *track, *m_outputAudioUnit);
    postParametersDidChange(track);
}

void KRModel::setRightPan(float pan, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    track->setRightPan(pan);
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setRightPan(pan, *track, *m_outputAudioUnit);
    postParametersDidChange(track);
}

float KRModel::leftPanOfTrack(const KRSoundBus& track) const { return track.leftPan(); }

float KRModel::rightPanOfTrack(const KRSoundBus& track) const { return track.rightPan(); }

void KRModel::setTrackRecordable(const std::shared_ptr<KRSoundTrack>& track, bool recordable)
{
    if (!track || m_playing)
        return;
    track->setRecordable(recordable);
    postParametersDidChange(track);
    stopLiveMonitoring();
    startLiveMonitoring();
    applyLatencyGuard(track);
}

bool KRModel::isTrackRecordable(const KRSoundTrack& track) const { return track.recordable(); }

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> KRModel::liveRecordingSegmentsForTrack(
    const KRSoundTrack& track) const
{
    if (!m_graphServices || !m_outputAudioUnit)
        return std::nullopt;
    return m_graphServices->liveRecordingSegments(track, *m_outputAudioUnit);
}

// Automation ----------------------------------------------------------------------------

void KRModel::setAutomationParameter(const std::string& name, bool enabled, const std::shared_ptr<KRSoundBus>& bus)
{
    if (!bus)
        return;
    bus->setAutomationParameterEnabled(name, enabled);
    postParametersDidChange(bus);
}

bool KRModel::isAutomationParameterEnabled(const std::string& name, const KRSoundBus& bus) const
{
    return bus.isAutomationParameterEnabled(name);
}

bool KRModel::applyAutomationParameter(const std::string& name, float value, const std::shared_ptr<KRSoundBus>& bus,
    double timestamp)
{
    if (!bus)
        return false;
    // The graph applies the fade of the segment under the position itself.
    (void)timestamp;
    if (name == kKRVolumeParameter)
        setVolume(value, bus);
    else if (name == kKRLeftPanParameter)
        setLeftPan(value * 2 - 1, bus);
    else if (name == kKRRightPanParameter)
        setRightPan(value * 2 - 1, bus);
    // Send levels ("volumeForSend:" and a bus name) are recorded but not applied.
    return false;
}

// Notifications -----------------------------------------------------------------------

void KRModel::postAsyncNotificationName(std::string name, std::shared_ptr<void> object, Value userInfo)
{
    m_poster.post(std::move(name), std::move(object), std::move(userInfo));
}

void KRModel::postAsyncNotificationName(std::string name, const void* object, Value userInfo)
{
    m_poster.post(std::move(name), object, std::move(userInfo));
}

uint64_t KRModel::addObserverForKey(std::string key, KeyObserver observer)
{
    const uint64_t token = m_nextKeyObserverToken++;
    m_keyObservers.push_back({ token, std::move(key), std::move(observer) });
    return token;
}

void KRModel::removeObserverForKey(uint64_t token)
{
    std::erase_if(m_keyObservers, [token](const KeyObserverEntry& entry) { return entry.token == token; });
}

void KRModel::willChangeValueForKey(std::string_view key) { notifyKeyObservers(key, true); }

void KRModel::didChangeValueForKey(std::string_view key) { notifyKeyObservers(key, false); }

void KRModel::notifyKeyObservers(std::string_view key, bool prior)
{
    // Observers may remove themselves or others while being told: call a copy, and skip
    // anyone removed on the way.
    const std::vector<KeyObserverEntry> observers = m_keyObservers;
    for (const KeyObserverEntry& entry : observers) {
        if (entry.key != key)
            continue;
        const bool stillObserving = std::any_of(m_keyObservers.begin(), m_keyObservers.end(),
            [&](const KeyObserverEntry& e) { return e.token == entry.token; });
        if (stillObserving)
            entry.observer(key, prior);
    }
}

// Transport -----------------------------------------------------------------------------

namespace {

constexpr const char* kReinitializationNotification = "KRAudioUnitRequestsForReinitialization";
constexpr const char* kMicInput = "mic";

} // namespace

bool KRModel::createAudioGraph(bool liveMonitoring)
{
    if (m_delayedLiveMonitoringCreationTimer) {
        m_delayedLiveMonitoringCreationTimer->invalidate();
        m_delayedLiveMonitoringCreationTimer.reset();
    }
    std::shared_ptr<VNAudioUnit> graph;
    if (m_graphServices && m_currentSession)
        graph = liveMonitoring ? m_graphServices->liveMonitoringGraph(m_currentSession)
                               : m_graphServices->playbackAndRecordingGraph(m_currentSession);
    VNAudioSession& audioSession = VNAudioSession::sharedInstance();
    if (!graph) {
        audioSession.setActive(false, nullptr);
        logLine("Can't create audio graph for current session");
        return false;
    }
    std::shared_ptr<VNAudioUnit> meter = m_graphServices->makeMasterMeter();
    meter->setOutputStreamFormat(graph->outputStreamFormat());
    meter->attach(graph);
    m_meterTaps.reset();
    m_outputAudioUnit = std::make_shared<VNOutputAudioUnit>();
    m_outputAudioUnit->attach(meter);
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

std::shared_ptr<const KRMeterTaps> KRModel::meterTaps() const
{
    if (!m_meterTaps) {
        std::vector<KRMeterTap> taps;
        if (m_graphServices && m_outputAudioUnit)
            taps = m_graphServices->meterTaps(*m_outputAudioUnit);
        m_meterTaps = std::make_shared<const KRMeterTaps>(m_outputAudioUnit, std::move(taps));
        // Without a graph the empty table is not kept: the next graph makes its own.
        if (!m_outputAudioUnit)
            return std::exchange(m_meterTaps, nullptr);
    }
    return m_meterTaps;
}

void KRModel::deleteAudioGraph()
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
    // The registries' units serve every graph in turn: free them for the next one.
    for (const auto& list : {inputs(), outputs(), effects()})
        for (const KRUnitInfo& info : list)
            if (info.audioUnit && info.audioUnit->provider())
                info.audioUnit->detach(info.audioUnit->provider().get());
    VNAudioSession::sharedInstance().setActive(false, nullptr);
}

void KRModel::audioGraphRequestsReinitialization()
{
    if (m_playing) {
        stop();
        play();
    } else {
        stopLiveMonitoring();
        startLiveMonitoring();
    }
}

void KRModel::play()
{
    if (m_playing)
        return;
    if (latencyIsAudible())
        recordSetting();
    stopLiveMonitoring();
    willChangeValueForKey(KRModelPlayingKey);
    // Chunks recorded from now on live in the session's folder, so a recording that never
    // stops (a crash) is recovered when the session opens again.
    KRTakeJournal::setRecordingPlace(m_currentSession ? m_currentSession->url() : std::filesystem::path());
    if (createAudioGraph(false)) {
        // Arming that opened the device itself learns only now that the microphone
        // did not open: the graph never records, playback goes on.
        if (m_recording && refusedForMissingMicrophone()) {
            willChangeValueForKey(KRModelRecordingKey);
            m_recording = false;
            didChangeValueForKey(KRModelRecordingKey);
        }
        m_playStartPosition = m_currentPosition;
        m_playing = true;
        // What the device granted is known only now.
        const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
        KRTakeJournal::setLatencyAllowance(recordingLatencyAllowance(AudioSession::shared().IOBufferDuration(),
                                                                     io.deviceLatency(), io.converterDelay()));
        VNAudioUnit& graph = *m_outputAudioUnit;
        m_graphServices->applyParametersOfSession(*m_currentSession, graph);
        m_graphServices->setMetronomeEnabled(m_metronomeEnabled, graph);
        m_graphServices->setRecordingEnabled(m_recording, graph);
        m_graphServices->setMasterVolume(m_masterVolume, graph);
        setMeteringEnabled(true);
        setCurrentPosition(m_currentPosition);
        if (!m_outputAudioUnit->start())
            logLine("Can't start audio graph");
        postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(this));
    } else {
        showAudioFailedAlert();
    }
    didChangeValueForKey(KRModelPlayingKey);
}

bool KRModel::refusedForMissingMicrophone() const
{
    // Only the device open now counts: a later one may well open the microphone.
    const auto& io = VNInputOutputAudioUnit::sharedInstance();
    if (!io->isDeviceOpen() || !io->inputUnavailable() || !m_currentSession)
        return false;
    const auto& tracks = m_currentSession->tracks();
    if (std::none_of(tracks.begin(), tracks.end(),
                     [](const auto& track) { return track->recordable() && track->input() == kMicInput; }))
        return false;
    const Error& why = io->inputError();
    UserInterfaceHooks::showError(Error { why.domain, why.code,
                                          localized("Recording needs the microphone, which could not be opened.") +
                                              " " + why.description });
    return true;
}

void KRModel::showAudioFailedAlert()
{
    UserInterfaceHooks::requestAlert(localized("Audio Failed"),
        localized("Could not initialize audio with configured parameters. Please check settings, availability of "
                  "inputs and try again"),
        localized("Done"), {localized("Retry")}, [this](int button) {
            if (button != 0)
                play();
        });
}

void KRModel::recordSetting()
{
    if (!m_currentSession)
        return;
    auto armedMic = [](const std::shared_ptr<KRSoundTrack>& track) {
        return track->recordable() && track->input() == kMicInput;
    };
    const auto& tracks = m_currentSession->tracks();
    if (auto it = std::find_if(tracks.begin(), tracks.end(), armedMic); it != tracks.end()) {
        if (m_recording) {
            setTrackMute(*it, true);
        } else {
            setTrackMute(*it, false);
            (*it)->setRecordable(false);
        }
    }
    if (m_willRecord) {
        auto mic = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; });
        if (mic != tracks.end() && !(*mic)->recordable())
            (*mic)->setRecordable(true);
    }
}

void KRModel::cancelPreRoll()
{
    if (m_preRollTimer) {
        m_preRollTimer->invalidate();
        m_preRollTimer.reset();
    }
}

void KRModel::stop()
{
    cancelPreRoll();
    if (m_willRecord) {
        removeCopiedTrack();
        m_willRecord = false;
    }
    for (const char* key : {KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        willChangeValueForKey(key);
    setMeteringEnabled(false);
    if (m_outputAudioUnit) {
        if (m_outputAudioUnit->running())
            m_outputAudioUnit->stop();
        if (m_graphServices)
            m_graphServices->setRecordingEnabled(false, *m_outputAudioUnit);
    }
    saveRecordedSegmentsOfSession(m_currentSession);
    m_recording = false;
    deleteAudioGraph();
    m_playing = false;
    for (const char* key : {KRModelPlayingKey, KRModelRecordingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        didChangeValueForKey(key);
    setCurrentPosition(m_playStartPosition);
    postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(this));
    startLiveMonitoring();
}

void KRModel::stopPlay()
{
    cancelPreRoll();
    for (const char* key : {KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        willChangeValueForKey(key);
    setMeteringEnabled(false);
    if (m_outputAudioUnit && m_outputAudioUnit->running())
        m_outputAudioUnit->stop();
    deleteAudioGraph();
    m_playing = false;
    for (const char* key : {KRModelPlayingKey, KRModelFastForwardingKey, KRModelFastBackwardingKey})
        didChangeValueForKey(key);
}

void KRModel::record()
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
    if (m_currentPosition > kPreRollDuration) {
        m_willRecord = true;
        setCurrentPosition(m_currentPosition - kPreRollDuration);
        copyAndCreateTempTrack();
        muteSetting();
        play();
        cancelPreRoll();
        m_preRollTimer = m_loop.scheduleTimer(kPreRollDuration, false, [this](Timer&) {
            m_preRollTimer.reset();
            startRecording();
        });
        return;
    }
    startRecording();
}

void KRModel::startRecording()
{
    // Any arming makes a pending pre-roll arming pointless.
    cancelPreRoll();
    if (m_willRecord)
        unmuteSetting();
    // The pre-roll's playback may have opened the device without the microphone.
    if (refusedForMissingMicrophone())
        return;
    willChangeValueForKey(KRModelRecordingKey);
    m_recording = true;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setRecordingEnabled(true, *m_outputAudioUnit);
    didChangeValueForKey(KRModelRecordingKey);
    if (VNAudioSession::sharedInstance().autoStartRecording() && !m_playing)
        play();
    postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(this));
}

void KRModel::copyAndCreateTempTrack()
{
    m_extraTrack.reset();
    if (!m_currentSession)
        return;
    const auto& tracks = m_currentSession->tracks();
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
    if (addTrack(copy))
        m_extraTrack = std::move(copy);
    if (undo)
        undo->enableUndoRegistration();
}

void KRModel::removeCopiedTrack()
{
    if (!m_extraTrack)
        return;
    UndoManager* undo = undoManager();
    if (undo)
        undo->disableUndoRegistration();
    deleteTrack(m_extraTrack);
    if (undo)
        undo->enableUndoRegistration();
    m_extraTrack.reset();
}

void KRModel::muteSetting() { setCopiedTrackMuted(false); }

void KRModel::unmuteSetting() { setCopiedTrackMuted(true); }

void KRModel::setCopiedTrackMuted(bool muted)
{
    if (!m_extraTrack || !m_currentSession)
        return;
    const auto& tracks = m_currentSession->tracks();
    if (std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; }))
        setTrackMute(m_extraTrack, muted);
}

void KRModel::setCurrentPosition(double seconds)
{
    m_currentPosition = seconds;
    if (m_playing) {
        if (m_graphServices && m_outputAudioUnit)
            m_graphServices->setCurrentPosition(seconds, *m_outputAudioUnit);
        return;
    }
    m_center.post(KRModelCurrentPositionDidChangeNotification, this);
    m_center.post(KRModelSetCurrentPositionNotification, this);
}

void KRModel::setMasterVolume(float volume)
{
    m_masterVolume = volume;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setMasterVolume(volume, *m_outputAudioUnit);
}

void KRModel::setPlaybackRate(float rate)
{
    m_playbackRate = rate;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setPlaybackRate(rate, *m_outputAudioUnit);
}

void KRModel::setPlaybackCents(float cents)
{
    m_playbackCents = cents;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setPlaybackCents(cents, *m_outputAudioUnit);
}

void KRModel::setMetronomeEnabled(bool enabled)
{
    m_metronomeEnabled = enabled;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setMetronomeEnabled(enabled, *m_outputAudioUnit);
    postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(this));
}

double KRModel::tempo() const { return m_currentSession ? m_currentSession->tempo() : 0; }

void KRModel::setTempo(double tempo)
{
    // A tempo of 0, below 0 or not a number would scale every music segment to nothing
    // or to infinity.
    if (!m_currentSession || !std::isfinite(tempo) || !(tempo > 0))
        return;
    const double old = m_currentSession->tempo();
    if (std::isfinite(old) && old > 0) {
        for (const auto& track : m_currentSession->tracks())
            for (const auto& segment : track->segments())
                if (auto* music = dynamic_cast<KRMusicSegment*>(segment.get())) {
                    const VNTimeRange range = music->range();
                    music->setRange({(60.0 / tempo) * range.location / (60.0 / old),
                                     (60.0 / tempo) * range.duration / (60.0 / old)});
                }
    }
    m_currentSession->setTempo(tempo);
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setTempo(float(tempo), *m_outputAudioUnit);
}

// Metering ------------------------------------------------------------------------------

void KRModel::setMeteringEnabled(bool enabled)
{
    m_meteringEnabled = enabled;
    if (m_graphServices && m_outputAudioUnit)
        m_graphServices->setMeteringEnabled(enabled, *m_outputAudioUnit);
    if (m_meteringTimer) {
        m_meteringTimer->invalidate();
        m_meteringTimer.reset();
    }
    if (enabled && m_playing)
        m_meteringTimer = DisplayLink::create([this](DisplayLink&) { meteringTimerDidFire(); });
}

void KRModel::meteringTimerDidFire()
{
    if (!m_graphServices || !m_outputAudioUnit)
        return;
    VNAudioUnit& graph = *m_outputAudioUnit;
    m_currentPosition = m_graphServices->trackPosition(graph).value_or(0.0);
    const KRMeterTable& table = KRMeterTable::sharedTable();
    Value::Array levels;
    for (const KRMeterLevel& level : m_graphServices->meterLevels(graph)) {
        Value::Dictionary entry {
            {"Channel", Value(int64_t(level.channel))},
            {"Amplitude", Value(double(table.amplitudeForDecibels(level.decibels)))},
        };
        // The notification carries data only: a track or bus is named by its routing name.
        if (level.bus)
            entry.emplace("Bus", Value(level.bus->name()));
        levels.push_back(Value(std::move(entry)));
    }
    m_center.post(KRModelOutputStatisticsDidChangeNotification, this,
        Value(Value::Dictionary {{KRModelVolumeLevelsKey, Value(std::move(levels))}}));
}

// Takes ---------------------------------------------------------------------------------

double KRModel::recordingLatencyAllowance(double ioBufferDuration, double deviceLatency, double converterDelay)
{
    // In doubles all through: a duration rounded to float places the take a frame late.
    const double buffers = ioBufferDuration < 0.07 ? 2.0 * ioBufferDuration : 0.22;
    return std::max(buffers, deviceLatency) + converterDelay;
}

void KRModel::saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session)
{
    UserInterfaceHooks::showProgress(localized("Optimizing..."));
    std::vector<KRRecordedTake> recorded;
    if (m_graphServices && m_outputAudioUnit)
        recorded = m_graphServices->recordedTakes(*m_outputAudioUnit);
    // Read while the recording's device is still open: what it granted and reports,
    // and the converters the graph put on either side of it.
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    const double allowance = recordingLatencyAllowance(AudioSession::shared().IOBufferDuration(), io.deviceLatency(),
                                                       io.converterDelay());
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
                    // A take shorter than a beat that holds notes would hide them.
                    if (whole == 0 && segment->notes()->noteCount() > 0)
                        whole = 1;
                    segment->setRange({range.location, double(whole) * 60.0 / tempo});
                    added = take.track->addSegment(segment) || added;
                }
            }
            if (added && session) {
                Error error;
                if (!KRSessionManager(*this).flushSession(*session, &error)) {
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
            m_center.post(KRModelStateDidChangeNotification, this);
            UserInterfaceHooks::hideProgress();
            for (const Error& error : errors)
                UserInterfaceHooks::showError(error);
        },
        QueuePriority::Background);
}
