#include "ABPlugin.h"

#include "Log.h"
#include "VNConverterAudioUnit.h"
#include "VNSampleFormat.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstring>

namespace {

// Room for the JACK side to run ahead of a render thread that stalls: seconds at any rate.
constexpr size_t kRingFrames = 1 << 17;

bool ownClient(const std::string& client)
{
    return client == "system" || client.rfind(ABPluginInstance::kClientName, 0) == 0;
}

} // namespace

// ---- plug-in ---------------------------------------------------------------------------

std::shared_ptr<ABPlugin> ABPlugin::plugin()
{
    static const std::shared_ptr<ABPlugin> shared(new ABPlugin());
    return shared;
}

ABPlugin::ABPlugin()
{
    m_playTrigger.setBlock([this] {
        if (m_transport.playing && m_transport.playing()) {
            if (m_transport.stop)
                m_transport.stop();
        } else if (m_transport.play) {
            m_transport.play();
        }
    });
    m_recordTrigger.setBlock([this] {
        if (m_transport.record)
            m_transport.record();
    });
    m_stateObserver = NotificationCenter::defaultCenter().addObserver(
        "Model.stateDidChange", nullptr, [this](const Notification&) { modelStateDidChange(); });
}

ABPlugin::~ABPlugin() { NotificationCenter::defaultCenter().removeObserver(m_stateObserver); }

std::shared_ptr<VNAudioUnit> ABPlugin::newInstance() { return std::make_shared<ABPluginInstance>(); }

std::shared_ptr<VNAudioUnit> ABPlugin::newInstanceWithParameters(const Value::Dictionary&) { return newInstance(); }

Value::Dictionary ABPlugin::parametersOfInstance(VNAudioUnit*) { return {}; }

std::vector<ABSource> ABPlugin::sources() const
{
    std::vector<ABSource> sources;
    jack_status_t status;
    jack_client_t* client = jack_client_open("Tessaro2-sources", jack_options_t(JackNoStartServer), &status);
    if (!client)
        return sources;
    if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
        for (const char** port = ports; *port; ++port) {
            const std::string name(*port);
            const std::string owner = name.substr(0, name.find(':'));
            if (ownClient(owner))
                continue;
            auto source = std::find_if(sources.begin(), sources.end(), [&](const ABSource& s) { return s.name == owner; });
            if (source == sources.end())
                source = sources.insert(sources.end(), ABSource {owner, {}});
            source->ports.push_back(name);
        }
        jack_free(ports);
    }
    jack_client_close(client);
    return sources;
}

ABPluginInstance* ABPlugin::pluginInstanceForSourceName(const std::string& name) const
{
    const auto entry = m_pluginInstances.find(name);
    return entry == m_pluginInstances.end() ? nullptr : entry->second;
}

void ABPlugin::setPluginInstance(ABPluginInstance* instance, const std::string& name)
{
    if (instance && instance->source())
        m_pluginInstances.erase(instance->source()->name);
    m_pluginInstances[name] = instance;
}

void ABPlugin::removePluginInstanceForSourceName(const std::string& name) { m_pluginInstances.erase(name); }

bool ABPlugin::autoAssignSourceToInstance(ABPluginInstance* instance)
{
    if (instance->source())
        return true;
    for (const ABSource& source : sources())
        if (!pluginInstanceForSourceName(source.name)) {
            instance->setSource(source);
            m_pluginInstances[source.name] = instance;
            return true;
        }
    return false;
}

void ABPlugin::setFramesPlayed(uint64_t frames) { m_framesPlayed.store(frames, std::memory_order_relaxed); }

void ABPlugin::noteFramesPlayed(uint64_t frames)
{
    uint64_t current = m_framesPlayed.load(std::memory_order_relaxed);
    while (current < frames && !m_framesPlayed.compare_exchange_weak(current, frames, std::memory_order_relaxed)) {
    }
}

void ABPlugin::modelStateDidChange()
{
    m_recordTrigger.setState(m_transport.recording && m_transport.recording() ? 1 : 0);
    m_playTrigger.setState(m_transport.playing && m_transport.playing() ? 1 : 0);
}

// ---- instance --------------------------------------------------------------------------

// The ring as a unit in the JACK client's format (float, two channels), feeding the
// format converter: what has not arrived is silence, never what the buffer held.
class ABPluginInstance::RingReader : public VNAudioUnit {
public:
    RingReader(AudioRing& ring, std::atomic<bool>& resync)
        : m_ring(ring)
        , m_resync(resync)
    {
    }
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        // After a start, what piled up while nothing played is dropped: it would only
        // add to the latency for good.
        if (m_resync.exchange(false, std::memory_order_acq_rel)) {
            const size_t backlog = m_ring.readable();
            if (backlog > frames)
                m_ring.skip(backlog - frames);
        }
        float* channels[2] = {};
        for (uint32_t c = 0; c < 2 && c < ioData->numberBuffers; ++c)
            channels[c] = static_cast<float*>(ioData->buffers[c].data);
        const size_t delivered = m_ring.read(channels, frames);
        for (uint32_t c = 0; c < ioData->numberBuffers; ++c)
            std::fill(static_cast<float*>(ioData->buffers[c].data) + delivered,
                      static_cast<float*>(ioData->buffers[c].data) + frames, 0.0f);
        if (delivered == 0)
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }

private:
    AudioRing& m_ring;
    std::atomic<bool>& m_resync;
};

ABPluginInstance::ABPluginInstance()
    : m_plugin(ABPlugin::plugin().get())
    , m_formatConverter(std::make_shared<VNConverterAudioUnit>())
    , m_reader(std::make_shared<RingReader>(m_ring, m_resync))
{
}

ABPluginInstance::~ABPluginInstance()
{
    if (initialized())
        uninitialize();
    if (m_source) {
        if (m_plugin->pluginInstanceForSourceName(m_source->name) == this)
            m_plugin->removePluginInstanceForSourceName(m_source->name);
    }
}

std::string ABPluginInstance::clientName() const { return m_client ? jack_get_client_name(m_client) : ""; }

bool ABPluginInstance::initialize()
{
    if (!VNAudioUnit::initialize())
        return false;
    if (!m_source) {
        if (m_plugin->autoAssignSourceToInstance(this))
            m_sourceAutoassigned = true;
        else
            logLine("Can't automatically assign source for Audiobus input plugin");
    }
    jack_status_t status;
    m_client = jack_client_open(kClientName, jack_options_t(JackNoStartServer), &status);
    if (!m_client) {
        logLine("Can't open the JACK client of the inter-app input: status 0x%x", unsigned(status));
        uninitialize();
        return false;
    }
    m_ports[0] = jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_ports[1] = jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_ring.allocate(2, kRingFrames);
    const StreamDescription clientFormat = VNSampleFormat::floatFormat(jack_get_sample_rate(m_client), 2);
    m_reader->setOutputStreamFormat(&clientFormat);
    m_formatConverter->setOutputStreamFormat(&m_outputStreamFormat);
    m_formatConverter->attach(m_reader);
    if (!m_ports[0] || !m_ports[1] || !m_formatConverter->initialize()) {
        logLine("Can't create format converter for the inter-app input");
        uninitialize();
        return false;
    }
    jack_set_process_callback(m_client, &ABPluginInstance::process, this);
    if (jack_activate(m_client) != 0) {
        logLine("Can't activate the JACK client of the inter-app input");
        uninitialize();
        return false;
    }
    connectSource();
    return true;
}

void ABPluginInstance::closeClient()
{
    if (!m_client)
        return;
    // Deactivating waits for the process callback to leave: the ring is ours again after.
    jack_deactivate(m_client);
    jack_client_close(m_client);
    m_client = nullptr;
    m_ports[0] = m_ports[1] = nullptr;
}

void ABPluginInstance::uninitialize()
{
    closeClient();
    if (m_formatConverter->initialized())
        m_formatConverter->uninitialize();
    m_formatConverter->detach(m_reader.get());
    if (m_sourceAutoassigned && m_source) {
        m_plugin->removePluginInstanceForSourceName(m_source->name);
        m_source.reset();
        m_hasSource.store(false, std::memory_order_release);
    }
    m_sourceAutoassigned = false;
    if (initialized())
        VNAudioUnit::uninitialize();
}

void ABPluginInstance::setSource(std::optional<ABSource> source)
{
    if (m_client && m_source)
        for (jack_port_t* port : m_ports)
            jack_port_disconnect(m_client, port);
    m_hasSource.store(false, std::memory_order_release);
    m_source = std::move(source);
    m_hasSource.store(m_source.has_value(), std::memory_order_release);
    m_sourceAutoassigned = false;
    if (m_client)
        connectSource();
}

void ABPluginInstance::connectSource()
{
    if (!m_source || m_source->ports.empty())
        return;
    // A mono source feeds both inputs.
    for (size_t i = 0; i < 2; ++i) {
        const std::string& from = m_source->ports[std::min(i, m_source->ports.size() - 1)];
        if (jack_connect(m_client, from.c_str(), jack_port_name(m_ports[i])) != 0)
            logLine("Can't connect %s to the inter-app input", from.c_str());
    }
}

int ABPluginInstance::process(uint32_t frames, void* context)
{
    auto& self = *static_cast<ABPluginInstance*>(context);
    // Until a source is connected there is nothing to deliver (not silence to queue).
    if (!jack_port_connected(self.m_ports[0]) && !jack_port_connected(self.m_ports[1]))
        return 0;
    const float* inputs[2] = {static_cast<const float*>(jack_port_get_buffer(self.m_ports[0], frames)),
                              static_cast<const float*>(jack_port_get_buffer(self.m_ports[1], frames))};
    self.m_ring.write(inputs, frames);
    return 0;
}

bool ABPluginInstance::start()
{
    if (!VNAudioUnit::start())
        return false;
    m_framesPlayed = 0;
    m_resync.store(true, std::memory_order_release);
    return true;
}

VNStatus ABPluginInstance::render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                                  uint32_t* flags) noexcept
{
    if (!m_hasSource.load(std::memory_order_acquire) || !m_formatConverter->initialized()) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    m_framesPlayed += frames;
    m_plugin->noteFramesPlayed(m_framesPlayed);
    return VNAudioUnit::pull(*m_formatConverter, ioData, frames, timestamp, flags);
}
