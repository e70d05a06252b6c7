#include "KRModel.h"

#include "FileURL.h"
#include "KRPlugin.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "Sandbox.h"
#include "UserDefaults.h"
#include "VNAudioUnit.h"
#include "VNAudioUnitRegistry.h"
#include "VNInputOutputAudioUnit.h"

#include <algorithm>
#include <set>

std::string KRUnitInfo::name() const
{
    auto it = values.find("Name");
    return it == values.end() ? std::string() : it->second.stringValue();
}

std::string KRUnitInfo::title() const
{
    auto it = values.find("Title");
    return it == values.end() ? std::string() : it->second.stringValue();
}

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
{
    // A missing or unreadable list leaves the registries empty; the property list is
    // read once per registry, as each is filled on its own.
    auto read = [&]() -> Value {
        if (propertyList.empty())
            return {};
        std::optional<Value> list = Value::readPropertyListFile(propertyList);
        return list ? std::move(*list) : Value();
    };
    fillRegistry(read(), "Outputs", m_outputs);
    fillRegistry(read(), "Inputs", m_inputs);
}

KRModel::~KRModel()
{
    if (m_delayedLiveMonitoringCreationTimer)
        m_delayedLiveMonitoringCreationTimer->invalidate();
}

void KRModel::fillRegistry(const Value& propertyList, const char* arrayKey, std::map<std::string, KRUnitInfo>& registry)
{
    for (const Value& element : propertyList[arrayKey].array()) {
        if (!element.isDictionary())
            continue;
        const std::string className = element["AudioUnitClass"].stringValue();
        std::shared_ptr<VNAudioUnit> unit = VNAudioUnitRegistry::shared().makeUnit(className);
        if (!unit)
            continue; // logged by the unit registry
        KRUnitInfo info;
        info.values = element.dictionary();
        info.values.erase("AudioUnitClass");
        info.audioUnit = std::move(unit);
        // A later element of the same name replaces an earlier one.
        registry.insert_or_assign(info.name(), std::move(info));
    }
}

// Registries --------------------------------------------------------------------------

std::vector<KRUnitInfo> KRModel::entries(const std::map<std::string, KRUnitInfo>& registry)
{
    std::vector<KRUnitInfo> list;
    list.reserve(registry.size());
    for (const auto& entry : registry)
        list.push_back(entry.second);
    return list;
}

std::vector<KRUnitInfo> KRModel::outputs() const
{
    std::lock_guard lock(m_registryMutex);
    return entries(m_outputs);
}

std::vector<KRUnitInfo> KRModel::inputs() const
{
    std::lock_guard lock(m_registryMutex);
    return entries(m_inputs);
}

std::vector<KRUnitInfo> KRModel::effects() const
{
    std::lock_guard lock(m_registryMutex);
    return entries(m_effects);
}

namespace {

std::optional<KRUnitInfo> find(const std::map<std::string, KRUnitInfo>& registry, std::string_view name)
{
    auto it = registry.find(std::string(name));
    if (it == registry.end())
        return std::nullopt;
    return it->second;
}

} // namespace

std::optional<KRUnitInfo> KRModel::inputForName(std::string_view name) const
{
    std::lock_guard lock(m_registryMutex);
    return find(m_inputs, name);
}

std::optional<KRUnitInfo> KRModel::outputForName(std::string_view name) const
{
    std::lock_guard lock(m_registryMutex);
    return find(m_outputs, name);
}

std::optional<KRUnitInfo> KRModel::effectForName(std::string_view name) const
{
    std::lock_guard lock(m_registryMutex);
    return find(m_effects, name);
}

bool KRModel::addEffect(KRUnitInfo info, const std::string& name)
{
    std::lock_guard lock(m_registryMutex);
    return m_effects.try_emplace(name, std::move(info)).second;
}

void KRModel::removeEffectForName(std::string_view name)
{
    std::lock_guard lock(m_registryMutex);
    if (auto it = m_effects.find(std::string(name)); it != m_effects.end())
        m_effects.erase(it);
}

bool KRModel::addInput(const KRUnitInfo&) { return false; }

void KRModel::removeInput(std::string_view) { }

// Plug-ins ----------------------------------------------------------------------------

bool KRModel::registerPlugin(std::shared_ptr<KRPlugin> plugin)
{
    if (!plugin)
        return false;
    const std::string name = plugin->name();
    std::lock_guard lock(m_registryMutex);
    for (const auto& registered : m_plugins)
        if (registered->name() == name)
            return false;
    m_plugins.push_back(std::move(plugin));
    return true;
}

void KRModel::unregisterPlugin(const KRPlugin* plugin)
{
    std::lock_guard lock(m_registryMutex);
    std::erase_if(m_plugins, [plugin](const std::shared_ptr<KRPlugin>& p) { return p.get() == plugin; });
}

std::vector<std::shared_ptr<KRPlugin>> KRModel::plugins() const
{
    std::lock_guard lock(m_registryMutex);
    return m_plugins;
}

std::shared_ptr<KRPlugin> KRModel::pluginForName(std::string_view name) const
{
    std::lock_guard lock(m_registryMutex);
    for (const auto& plugin : m_plugins)
        if (plugin->name() == name)
            return plugin;
    return nullptr;
}

bool KRModel::addEffectWithPlugin(
    const std::shared_ptr<KRPlugin>& plugin, const std::string& name, const Value::Dictionary* parameters)
{
    if (!plugin || effectForName(name))
        return false;
    // The plug-in runs outside the registry lock: making a unit may take a while.
    std::shared_ptr<VNAudioUnit> unit
        = parameters ? plugin->newInstanceWithParameters(*parameters) : plugin->newInstance();
    if (!unit)
        return false;
    KRUnitInfo info;
    info.values = { { "Name", Value(name) }, { "Title", Value(plugin->title()) } };
    info.audioUnit = std::move(unit);
    info.plugin = plugin;
    return addEffect(std::move(info), name);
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

void KRModel::setMeteringEnabled(bool enabled) { m_meteringEnabled = enabled; }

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
    if (m_teardownAudioGraph)
        m_teardownAudioGraph();
}

void KRModel::startLiveMonitoringTimerDidFire(Timer& timer)
{
    VN_ASSERT(&timer == m_delayedLiveMonitoringCreationTimer.get());
    // The timer stays alive until the loop is done with it; forget our reference only.
    std::shared_ptr<Timer> kept = std::move(m_delayedLiveMonitoringCreationTimer);
    if (m_playing || !m_buildLiveMonitoringGraph)
        return;
    if (!m_buildLiveMonitoringGraph()) {
        if (m_teardownAudioGraph)
            m_teardownAudioGraph();
        startLiveMonitoring();
    }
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
