/*
 * Serves as the single main-thread model that screens call to edit the current session's tracks
 * and buses, change effect settings and drive playback. Lookups of units and plug-ins, and the
 * stored effect settings, go to the registry. Anything touching a running graph is forwarded to
 * the optional transport, and without one most methods give a neutral answer or do nothing.
 * Routing, insert and record-enable edits end by restarting live monitoring when nothing plays,
 * and changes are announced through asynchronous notifications, one per changed track. Deleting a
 * track and undoing the delete register each other as undo actions, so the same track object goes
 * back and forth.
 */
#include "KRModel.h"

#include "AudioSession.h"
#include "FileURL.h"
#include "KRModelTransport.h"
#include "KRMusicSegment.h"
#include "KRPadInstrument.h"
#include "KRPlugin.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRVNLoopHandler.h"
#include "Log.h"
#include "Sandbox.h"
#include "UserDefaults.h"
#include "VNAudioUnit.h"
#include "VNDelayAudioUnit.h"
#include "VNEffectAudioUnit.h"
#include "VNInputOutputAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

// The initializing lambda runs once under C++ static-local rules, so concurrent first calls share
// one model. The unit classes are registered before the constructor's registry reads the property
// list.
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

// The loop handler dereferences m_sessionManager, so that member must be declared before
// m_loopHandler in the class for it to be built first; members initialize in declaration order,
// not in list order.
KRModel::KRModel(const std::filesystem::path& propertyList, NotificationCenter& center, MainRunLoop& loop)
    : m_center(center)
    , m_loop(loop)
    , m_poster(center, loop)
    , m_registry(propertyList)
    , m_sessionManager(std::make_unique<KRSessionManager>(*this))
    , m_loopHandler(std::make_unique<KRVNLoopHandler>(*this, *m_sessionManager))
{
}

KRModel::~KRModel()
{
    // The transport's teardown still reads the model (its registries): it goes first.
    m_transport.reset();
}

// Registries --------------------------------------------------------------------------

std::vector<KRUnitInfo> KRModel::outputs() const { return m_registry.outputs(); }
std::vector<KRUnitInfo> KRModel::inputs() const { return m_registry.inputs(); }
std::vector<KRUnitInfo> KRModel::effects() const { return m_registry.effects(); }
std::optional<KRUnitInfo> KRModel::inputForName(std::string_view name) const { return m_registry.inputForName(name); }
std::optional<KRUnitInfo> KRModel::outputForName(std::string_view name) const { return m_registry.outputForName(name); }
std::optional<KRUnitInfo> KRModel::effectForName(std::string_view name) const { return m_registry.effectForName(name); }
bool KRModel::addEffect(KRUnitInfo info, const std::string& name)
{
    return m_registry.addEffect(std::move(info), name);
}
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

bool KRModel::saveSession(KRSoundSession& session, Error* error)
{
    return m_sessionManager->flushSession(session, error);
}

// Settings of effects, instruments and input plug-ins -----------------------------------

bool KRModel::setEffectParameters(const std::string& name, const Value::Dictionary& parameters)
{
    // No prebuilt unit is handed over here; changeEffect is the caller that passes its
    // already-changed unit.
    return setEffectParameters(name, parameters, nullptr);
}

bool KRModel::setEffectParameters(
    const std::string& name, const Value::Dictionary& parameters, std::shared_ptr<VNAudioUnit> made)
{
    // The tempo is read once, so the registry and the transport see the same value. It is 0 when
    // no session is current.
    const float tempo = float(this->tempo());
    const KRUnitRegistry::SettingsChange change
        = m_registry.setEffectParameters(name, parameters, tempo, std::move(made));
    // An unknown name changes nothing and reports false, even when a transport exists.
    if (!change.found)
        return false;
    // Without a transport only the stored settings change. With one, the transport is also told
    // whether the registry found that the change applies to running units.
    if (m_transport)
        m_transport->applyEffectParameters(name, *change.plugin, parameters, change.appliesToRunningUnits, tempo);
    return true;
}

std::shared_ptr<VNAudioUnit> KRModel::makeEffectUnit(std::string_view name) const
{
    // The unit comes from the registry's stored settings at the current tempo, not from the
    // transport's running graph (see runningUnitNamed).
    return m_registry.makeEffect(name, float(tempo()));
}

// The change is made on a scratch unit: its parameters are snapshot, the caller changes it, and
// before and after are compared key by key. For example, if a change moves one of three
// parameters, a one-key dictionary goes on to be stored and sent.
bool KRModel::changeEffect(const std::string& name, const std::function<void(VNAudioUnit& unit)>& change)
{
    const std::optional<KRUnitInfo> effect = effectForName(name);
    const std::shared_ptr<VNAudioUnit> unit = effect ? effect->makeUnit(float(tempo())) : nullptr;
    // Without a unit, or without a plug-in to read parameters through, the change function is
    // never called and the result is false.
    if (!unit || !effect->plugin)
        return false;
    const Value::Dictionary before = effect->plugin->parametersOfInstance(unit.get());
    change(*unit);
    // Only what the change moved reaches the running unit: setting the other values
    // again could reset its state (a delay's line).
    Value::Dictionary changed;
    for (const auto& [key, value] : effect->plugin->parametersOfInstance(unit.get())) {
        auto old = before.find(key);
        // A key absent from the snapshot counts as changed, as does any value that compares
        // unequal.
        if (old == before.end() || !(old->second == value))
            changed.insert_or_assign(key, value);
    }
    // The stored settings are read off the changed unit rather than one more made for it.
    return changed.empty() || setEffectParameters(name, changed, unit);
}

std::shared_ptr<VNAudioUnit> KRModel::runningUnitNamed(std::string_view name) const
{
    return m_transport ? m_transport->runningUnitNamed(name) : nullptr;
}

std::shared_ptr<KRPadInstrument> KRModel::runningPadInstrumentNamed(std::string_view name) const
{
    // Null when there is no transport, no running unit of that name, or the running unit is not a
    // pad instrument.
    return std::dynamic_pointer_cast<KRPadInstrument>(runningUnitNamed(name));
}

std::optional<float> KRModel::effectParameterValue(std::string_view name, uint32_t index) const
{
    // Reads from the registry-made unit, not the running one. It is nullopt when the name yields
    // no VNEffectAudioUnit.
    const auto unit = std::dynamic_pointer_cast<VNEffectAudioUnit>(makeEffectUnit(name));
    return unit ? std::optional<float>(unit->parameterValue(index)) : std::nullopt;
}

std::optional<float> KRModel::defaultEffectParameterValue(std::string_view name, uint32_t index) const
{
    const auto unit = std::dynamic_pointer_cast<VNEffectAudioUnit>(makeEffectUnit(name));
    // The value is read from the copy decoded from an empty dictionary rather than from the
    // registry-made unit. It is nullopt when either unit is missing.
    const auto fresh = unit ? unit->decodedCopy({}) : nullptr;
    return fresh ? std::optional<float>(fresh->parameterValue(index)) : std::nullopt;
}

bool KRModel::setEffectParameterValue(const std::string& name, uint32_t index, float value)
{
    // Goes through changeEffect, so setting the value it already has stores and sends nothing. A
    // name whose unit is not a VNEffectAudioUnit leaves the lambda idle, and the call still
    // returns true when a plug-in exists.
    return changeEffect(name, [index, value](VNAudioUnit& unit) {
        if (auto* effect = dynamic_cast<VNEffectAudioUnit*>(&unit))
            effect->setParameter(index, value);
    });
}

void KRModel::resetEffectsForNewSession()
{
    // The stored settings alone, as an open stores a session's: the new session is not
    // current yet, so no graph plays its delay, and the launch makes it off the main
    // thread. "Delay" is stored tempo-free, so no tempo is handed over.
    const std::optional<KRUnitInfo> effect = effectForName("vornak_delay");
    const std::shared_ptr<VNAudioUnit> unit = effect ? effect->makeUnit(0) : nullptr;
    auto* delay = dynamic_cast<VNDelayAudioUnit*>(unit.get());
    // A missing delay entry, a unit of another class or a missing plug-in leaves the stored
    // settings untouched.
    if (!delay || !effect->plugin)
        return;
    // Defaults are set on a scratch unit and read back through the plug-in, so the whole parameter
    // set is stored. The registry is called directly, so the transport is not told, unlike with
    // setEffectParameters.
    delay->setDefaultParameter();
    m_registry.setEffectParameters("vornak_delay", effect->plugin->parametersOfInstance(delay), 0, unit);
}

void KRModel::passTempoToDelay()
{
    // The delay keeps its time; the running unit spaces its echoes for the new tempo.
    const auto effect = effectForName("vornak_delay");
    // A default-constructed iterator fills the no-effect case; it is compared only after effect is
    // checked.
    const auto time = effect ? effect->parameters.find("Delay") : Value::Dictionary::const_iterator();
    if (effect && time != effect->parameters.end())
        setEffectParameters("vornak_delay", { { "Delay", time->second } });
}

// Session ---------------------------------------------------------------------------

void KRModel::setCurrentSession(std::shared_ptr<KRSoundSession> session)
{
    // Must run on the main thread while stopped. Monitoring is stopped first and restarted on
    // every path, including when the same session is set again.
    VN_ASSERT(MainRunLoop::isMainThread());
    VN_ASSERT(!playing());
    stopLiveMonitoring();
    if (session == m_currentSession) {
        startLiveMonitoring();
        return;
    }
    // The new session gets the model's undo manager and notification center. A null session skips
    // this step.
    m_currentSession = std::move(session);
    if (m_currentSession) {
        m_currentSession->setUndoManager(m_undo.undoManager());
        m_currentSession->setNotificationCenter(&m_center);
    }

    // The last session's URL is stored, or removed when the session is cleared, and synchronized
    // at once.
    UserDefaults& defaults = UserDefaults::standard();
    if (m_currentSession)
        defaults.setString(KRLastSessionURLDefault, FileURL::absoluteString(m_currentSession->url()));
    else
        defaults.removeObject(KRLastSessionURLDefault);
    defaults.synchronize();

    // The position is reset before the notifications, so observers of both position notifications
    // read 0.
    m_currentPosition = 0;
    m_center.post(KRModelCurrentSessionDidChangeNotification, this);
    m_center.post(KRModelCurrentPositionDidChangeNotification, this);
    m_center.post(KRModelSetCurrentPositionNotification, this);
    // Bus visibility is recomputed for the new session's routing, which also posts a reload.
    setShowsBuses(recommendsToShowBuses());
    startLiveMonitoring();
}

// True only when some track outputs or sends to a bus of the session. For example, bus "A" fed
// only by bus "B", with every track routed to the main output, gives false.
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
    // Posts on every call, even when the flag keeps its value, so views reload either way.
    m_showsBuses = showsBuses;
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

// The transport ----------------------------------------------------------------------

void KRModel::setTransport(std::unique_ptr<KRModelTransport> transport) { m_transport = std::move(transport); }

// Without a transport the model reports stopped, not recording and no monitoring scheduled, while
// startLiveMonitoring reports success.
bool KRModel::playing() const { return m_transport && m_transport->playing(); }

bool KRModel::recording() const { return m_transport && m_transport->recording(); }

bool KRModel::startLiveMonitoring() { return m_transport ? m_transport->startLiveMonitoring() : true; }

void KRModel::stopLiveMonitoring()
{
    if (m_transport)
        m_transport->stopLiveMonitoring();
}

bool KRModel::isLiveMonitoringScheduled() const { return m_transport && m_transport->isLiveMonitoringScheduled(); }

bool KRModel::createAudioGraph(bool liveMonitoring)
{
    return m_transport && m_transport->createAudioGraph(liveMonitoring);
}

void KRModel::deleteAudioGraph()
{
    if (m_transport)
        m_transport->deleteAudioGraph();
}

void KRModel::audioGraphRequestsReinitialization()
{
    if (m_transport)
        m_transport->audioGraphRequestsReinitialization();
}

const std::shared_ptr<VNAudioUnit>& KRModel::activeAudioGraph() const
{
    // An empty static pointer lets the no-transport case still return a reference, which stays
    // valid for the whole process.
    static const std::shared_ptr<VNAudioUnit> none;
    return m_transport ? m_transport->activeAudioGraph() : none;
}

std::shared_ptr<const KRMeterTaps> KRModel::meterTaps() const
{
    // Without a transport this is an empty table over no graph, and every read from it gives
    // silence.
    return m_transport ? m_transport->meterTaps()
                       : std::make_shared<const KRMeterTaps>(std::weak_ptr<VNAudioUnit>(), std::vector<KRMeterTap>());
}

void KRModel::meteringTimerDidFire()
{
    if (m_transport)
        m_transport->meteringTimerDidFire();
}

void KRModel::saveRecordedSegmentsOfSession(const std::shared_ptr<KRSoundSession>& session)
{
    if (m_transport)
        m_transport->saveRecordedSegmentsOfSession(session);
}

bool KRModel::isSavingTakes() const { return m_transport && m_transport->isSavingTakes(); }

std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> KRModel::liveRecordingSegmentsForTrack(
    const KRSoundTrack& track) const
{
    // nullopt stands only for no transport; otherwise the transport's answer is passed on as is.
    if (!m_transport)
        return std::nullopt;
    return m_transport->liveRecordingSegments(track);
}

void KRModel::play()
{
    if (m_transport) {
        m_transport->play();
        return;
    }
    // A start that builds no graph: the observers hear of it and nothing plays.
    willChangeValueForKey(KRModelPlayingKey);
    didChangeValueForKey(KRModelPlayingKey);
}

void KRModel::stop()
{
    if (m_transport)
        m_transport->stop();
}

void KRModel::stopPlay()
{
    if (m_transport)
        m_transport->stopPlay();
}

void KRModel::record()
{
    if (m_transport)
        m_transport->record();
}

// Editing tracks and buses -------------------------------------------------------------

namespace {

// Only mono and stereo tracks count. setTrackInput uses this to decide whether getting an input
// arms a track for recording.
bool isAudioTrack(const KRSoundTrack& track)
{
    return track.type() == KRTrackTypeMono || track.type() == KRTrackTypeStereo;
}
} // namespace

void KRModel::postParametersDidChange(const std::shared_ptr<KRSoundBus>& track)
{
    // Converting to shared_ptr<void> shares ownership of the track rather than passing its bare
    // address.
    postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, std::shared_ptr<void>(track));
}

void KRModel::restartLiveMonitoringIfStopped()
{
    // While playing, the running graph is left as it is; routing edits are heard from the next
    // graph built.
    if (playing())
        return;
    startLiveMonitoring();
}

void KRModel::applyLatencyGuard(const std::shared_ptr<KRSoundTrack>& track)
{
    // Called after input or record-enable changes: when latency is audible, a track that is now
    // recordable is muted.
    if (AudioSession::shared().isLatencyAudible() && track->recordable())
        setTrackMute(track, true);
}

bool KRModel::addTrack(const std::shared_ptr<KRSoundTrack>& track)
{
    // Refuses when there is no session, the track is null, or the session already holds
    // maxTracksNumber tracks.
    if (!m_currentSession || !track || m_currentSession->tracks().size() >= maxTracksNumber())
        return false;
    if (!m_currentSession->addTrack(track)) {
        logLine("Can't add new sound track to session");
        return false;
    }
    // New tracks start routed to the main output through setTrackOutput, which also recomputes bus
    // visibility and may restart monitoring.
    setTrackOutput(track, std::string(KRMainOutputName));
    if (UndoManager* undo = undoManager()) {
        // The closure holds the track strongly, so undo deletes that very object.
        undo->registerUndo(this, [this, track] { deleteTrack(track); });
        undo->setActionName("Add Track");
    }
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
    return true;
}

void KRModel::deleteTrack(const std::shared_ptr<KRSoundTrack>& track)
{
    if (!m_currentSession || !track)
        return;
    // Everything the steps below clear (mute, solo, position, input, output) is captured first, so
    // undoDelete can restore it.
    Value::Dictionary settings {
        { KRTrackSettingsMutedKey, Value(track->muted()) },
        { KRTrackSettingsSoloKey, Value(track->solo()) },
        { KRTrackSettingsIndexKey, Value(int64_t(m_currentSession->getIndexOfTrack(track))) },
    };
    if (track->input())
        settings.emplace(KRTrackSettingsInputKey, Value(*track->input()));
    if (track->output())
        settings.emplace(KRTrackSettingsOutputKey, Value(*track->output()));
    // The instrument or input plug-in the input names goes with the track; its undo
    // brings that very unit back, settings and all.
    std::optional<KRUnitInfo> inputEffect = track->input() ? effectForName(*track->input()) : std::nullopt;
    if (UndoManager* undo = undoManager()) {
        undo->registerUndo(
            this, [this, track, settings = Value(settings), inputEffect] { undoDelete(track, settings, inputEffect); });
        undo->setActionName("Delete Track");
    }

    // Mute and solo are cleared while the track is still in the session, so the graph's solo and
    // mute state is recomputed without it.
    setTrackMute(track, false);
    setTrackSolo(track, false);
    // The input's unit is removed here explicitly; setTrackInput would also remove it, since the
    // input changes to none.
    if (track->input())
        removeEffectForName(*track->input());
    setTrackInput(track, std::nullopt);
    setTrackOutput(track, std::nullopt);
    // Removal comes last, after all routing has been cleared.
    m_currentSession->removeTrack(track);
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

void KRModel::undoDelete(
    const std::shared_ptr<KRSoundTrack>& track, const Value& settings, const std::optional<KRUnitInfo>& inputEffect)
{
    if (!m_currentSession || !track)
        return;
    // An empty input string is taken as no input.
    const std::string input = settings[KRTrackSettingsInputKey].stringValue();
    // The saved unit is registered again under the input name before the input is set, so the
    // restored input names a registered unit.
    if (inputEffect && !input.empty())
        addEffect(*inputEffect, input);
    setTrackMute(track, settings[KRTrackSettingsMutedKey].boolValue());
    setTrackSolo(track, settings[KRTrackSettingsSoloKey].boolValue());
    // If another track took this input in the meantime, setTrackInput takes it back from that
    // track.
    setTrackInput(track, input.empty() ? std::nullopt : std::optional<std::string>(input));
    const std::string output = settings[KRTrackSettingsOutputKey].stringValue();
    setTrackOutput(track, output.empty() ? std::nullopt : std::optional<std::string>(output));
    if (UndoManager* undo = undoManager()) {
        // Registers the delete as the inverse, so undo and redo keep alternating on the same
        // track.
        undo->registerUndo(this, [this, track] { deleteTrack(track); });
        logLine("stack level %lu", static_cast<unsigned long>(undo->levelsOfUndo()));
    }
    // A negative stored index is clamped to 0, and the track is reinserted only after its routing
    // is restored.
    m_currentSession->inserTrack(track, size_t(std::max<int64_t>(settings[KRTrackSettingsIndexKey].integerValue(), 0)));
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
}

std::shared_ptr<KRSoundBus> KRModel::addBus(const std::string& title)
{
    // Refuses when there is no session or the session already holds maxBusesNumber buses.
    if (!m_currentSession || m_currentSession->buses().size() >= maxBusesNumber())
        return nullptr;
    std::shared_ptr<KRSoundBus> bus = m_currentSession->createBusWithTitle(title);
    if (!bus)
        return nullptr;
    // A new bus starts at full volume, routed to the main output. Its output is set on the bus
    // directly, so bus visibility is not recomputed and monitoring is not restarted here.
    bus->setVolume(1.0f);
    bus->setOutput(std::string(KRMainOutputName));
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, std::shared_ptr<void>(bus));
    return bus;
}

void KRModel::deleteBus(const std::shared_ptr<KRSoundBus>& bus)
{
    if (!m_currentSession || !bus)
        return;
    // The local copy keeps the bus alive through removal even if the caller's reference points
    // into the session's own list.
    const std::shared_ptr<KRSoundBus> kept = bus;
    const std::string name = bus->name();
    // Clears any output naming the bus and erases it from the sends, writing the sends back only
    // when one was removed.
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
    // Routing was changed on the objects directly, not through setTrackOutput or setSends, so no
    // per-track parameter notifications are posted.
    m_currentSession->removeBus(bus);
    postAsyncNotificationName(KRSoundTrackDidAppearNotification, std::shared_ptr<void>(kept));
    // A monitoring graph still mixing the bus is rebuilt without it.
    restartLiveMonitoringIfStopped();
}

bool KRModel::setTrackOutput(const std::shared_ptr<KRSoundBus>& track, std::optional<std::string> output)
{
    // Always returns true, a null track included.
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
    // Collects the chosen track and every track the input is taken from, so all of them are
    // announced together after the change.
    std::vector<std::shared_ptr<KRSoundTrack>> changed { track };
    // An input feeds one track at a time. No input is no name: it is never shared.
    if (input && m_currentSession) {
        for (const auto& other : m_currentSession->tracks()) {
            // Comparing optionals by value skips tracks with no input or a different one.
            if (other == track || other->input() != input)
                continue;
            other->setInput(std::nullopt);
            // Unmuted without a post of its own: it is announced after the chosen track.
            if (other->recordable())
                other->setMuted(false);
            other->setRecordable(false);
            changed.push_back(other);
        }
        // Solo and mute are applied to the graph again only when another track actually lost the
        // input, since that track may have been unmuted.
        if (changed.size() > 1)
            updateEnabledBusInputsToGraph();
    }
    // The unit registered under the previous input goes, unless the input stays.
    if (track->input() && track->input() != input)
        removeEffectForName(*track->input());
    track->setInput(std::move(input));
    // Giving an audio track an input arms it for recording; other track types keep their
    // recordable flag.
    if (track->input() && isAudioTrack(*track))
        track->setRecordable(true);
    for (const auto& each : changed)
        postParametersDidChange(each);
    restartLiveMonitoringIfStopped();
    // Runs last, so a track armed just above can be muted again.
    applyLatencyGuard(track);
    return true;
}

void KRModel::setSends(const std::vector<std::string>& sends, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    // A removed send falls silent at once in the graph still holding its level; the next
    // graph is built without it (a new send is heard from the next graph on).
    for (const std::string& old : track->sends())
        if (std::find(sends.begin(), sends.end(), old) == sends.end())
            if (const std::shared_ptr<KRParameter> level = track->sendParameter(old))
                level->setValue(0.0f);
    // Bus visibility is recomputed, because a send is one of the two routes recommendsToShowBuses
    // counts.
    track->setSends(sends);
    setShowsBuses(recommendsToShowBuses());
    postParametersDidChange(track);
    restartLiveMonitoringIfStopped();
}

void KRModel::setVolumeForSend(float level, const std::shared_ptr<KRSoundBus>& track, const std::string& bus)
{
    if (!track)
        return;
    // Unlike routing edits, a send level change does not restart monitoring.
    track->setVolumeForSend(level, bus);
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

std::optional<std::string> KRModel::addInsertWithPlugin(
    const std::shared_ptr<KRPlugin>& plugin, const std::shared_ptr<KRSoundBus>& bus)
{
    // Only plug-ins whose type mask includes the effect bit can be inserted.
    if (!plugin || !bus || !(plugin->type() & KRPluginTypeEffect))
        return std::nullopt;
    // A unit serves one place of a graph: each insert is an instance of its own.
    const std::string stem = plugin->name() + "-" + bus->name();
    std::string name = stem;
    // For example, plug-in "echo" on bus "drums" tries "echo-drums", then "echo-drums-2",
    // "echo-drums-3", and so on until effectForName finds nothing.
    for (int n = 2; effectForName(name); ++n)
        name = stem + "-" + std::to_string(n);
    // The name is added to the inserts only once the registry has accepted the instance, so a
    // failure leaves the bus unchanged.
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
    // Solo and mute exclude each other: soloing unmutes, and setTrackMute's muting unsolos.
    // Unsoloing leaves mute as it is.
    if (solo)
        track->setMuted(false);
    track->setSolo(solo);
    // The graph is updated at once, even while playing, unlike routing edits.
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
    if (m_transport)
        m_transport->applyBusSoloMute();
}

void KRModel::setVolume(float volume, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    const float previous = track->volume();
    track->setVolume(volume);
    // Posts only on a real change; applyAutomationParameter calls this for each volume value it
    // applies.
    if (volume != previous)
        postParametersDidChange(track);
}

float KRModel::volumeOfTrack(const KRSoundBus& track) const { return track.volume(); }

void KRModel::setLeftPan(float pan, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    track->setLeftPan(pan);
    postParametersDidChange(track);
}

void KRModel::setRightPan(float pan, const std::shared_ptr<KRSoundBus>& track)
{
    if (!track)
        return;
    track->setRightPan(pan);
    postParametersDidChange(track);
}

float KRModel::leftPanOfTrack(const KRSoundBus& track) const { return track.leftPan(); }

float KRModel::rightPanOfTrack(const KRSoundBus& track) const { return track.rightPan(); }

void KRModel::setTrackRecordable(const std::shared_ptr<KRSoundTrack>& track, bool recordable)
{
    // Ignored while playing. Arming can mute the track through the latency guard.
    if (!track || playing())
        return;
    track->setRecordable(recordable);
    postParametersDidChange(track);
    restartLiveMonitoringIfStopped();
    applyLatencyGuard(track);
}

bool KRModel::isTrackRecordable(const KRSoundTrack& track) const { return track.recordable(); }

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

bool KRModel::applyAutomationParameter(
    const std::string& name, float value, const std::shared_ptr<KRSoundBus>& bus, double timestamp)
{
    if (!bus)
        return false;
    // The graph applies the fade of the segment under the position itself.
    (void)timestamp;
    // Volume passes as it is, while pans map 0…1 onto -1…1: 0.5 gives 0 and 1 gives 1.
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
    // Tokens grow by one per call, so removing one observer never changes another's token.
    const uint64_t token = m_nextKeyObserverToken++;
    m_keyObservers.push_back({ token, std::move(key), std::move(observer) });
    return token;
}

void KRModel::removeObserverForKey(uint64_t token)
{
    // An unknown token removes nothing.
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

// Settings ------------------------------------------------------------------------------

void KRModel::setCurrentPosition(double seconds)
{
    m_currentPosition = seconds;
    // While playing, only the transport is moved and no position notifications are posted here;
    // when stopped, both are posted.
    if (playing()) {
        m_transport->moveTo(seconds);
        return;
    }
    m_center.post(KRModelCurrentPositionDidChangeNotification, this);
    m_center.post(KRModelSetCurrentPositionNotification, this);
}

void KRModel::setMasterVolume(float volume)
{
    // The value is kept on the model even without a transport.
    m_masterVolume = volume;
    if (m_transport)
        m_transport->setMasterVolume(volume);
}

void KRModel::setPlaybackRate(float rate)
{
    m_playbackRate = rate;
    if (m_transport)
        m_transport->setPlaybackRate(rate);
}

void KRModel::setPlaybackCents(float cents)
{
    m_playbackCents = cents;
    if (m_transport)
        m_transport->setPlaybackCents(cents);
}

void KRModel::setMetronomeEnabled(bool enabled)
{
    m_metronomeEnabled = enabled;
    if (m_transport)
        m_transport->setMetronomeEnabled(enabled);
    // Posted on every call, with the model as object.
    postAsyncNotificationName(KRModelStateDidChangeNotification, static_cast<const void*>(this));
}

// 0 without a session, and the effect methods above pass that value on.
double KRModel::tempo() const { return m_currentSession ? m_currentSession->tempo() : 0; }

void KRModel::setTempo(double tempo)
{
    // Held as the session holds it (a bar at 0.001 BPM would last days); a tempo that is
    // none changes nothing.
    const std::optional<double> stored = KRStoredValues::storedTempo(tempo);
    // Nothing changes without a session or when the tempo yields no stored value.
    if (!m_currentSession || !stored)
        return;
    tempo = *stored;
    const double old = m_currentSession->tempo();
    // Rescaling needs a finite, positive old tempo; otherwise segments keep their ranges and only
    // the new tempo is set.
    if (std::isfinite(old) && old > 0) {
        for (const auto& track : m_currentSession->tracks())
            if (track->type() == KRTrackTypeMusic)
                track->scaleUnavailableSegments(old / tempo);
        for (const auto& track : m_currentSession->tracks())
            for (const auto& segment : track->segments())
                if (auto* music = dynamic_cast<KRMusicSegment*>(segment.get())) {
                    const VNTimeRange range = music->range();
                    // Times scale by old over new. Going from 120 to 60 BPM, a segment at 2 s
                    // lasting 1 s moves to 4 s and lasts 2 s.
                    music->setRange({ (60.0 / tempo) * range.location / (60.0 / old),
                        (60.0 / tempo) * range.duration / (60.0 / old) });
                }
    }
    // The session takes the new tempo only after its segments are rescaled, then the transport
    // follows.
    m_currentSession->setTempo(tempo);
    if (m_transport)
        m_transport->setTempo(tempo);
}

// Metering ------------------------------------------------------------------------------

void KRModel::setMeteringEnabled(bool enabled)
{
    m_meteringEnabled = enabled;
    // The flag is kept on the model even without a transport.
    if (m_transport)
        m_transport->setMeteringEnabled(enabled);
}
