/*
 * Holds the inter-app input plug-in and its units. The plug-in is one lazily built object: it
 * groups JACK output ports into sources by client name, keeps a non-owning map from source name to
 * the instance playing it, and runs play and record trigger blocks against the transport, updating
 * their states on each model state notification. An instance binds its chosen source, or takes a
 * free one, when it initialises, then opens its JACK client and feeds a format converter from a
 * RingReader over the client's ring. Render checks an atomic source flag and pulls the converter.
 * Start asks the reader to drop any backlog on its next render.
 */
#include "ABPlugin.h"

#include "Log.h"
#include "VNConverterAudioUnit.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <cstring>

namespace {

// Room for the JACK side to run ahead of a render thread that stalls: seconds at any rate.
constexpr size_t kRingFrames = 1 << 17;

} // namespace

// ---- plug-in ---------------------------------------------------------------------------

std::shared_ptr<ABPlugin> ABPlugin::plugin()
{
    // A function-local static is built once, even with concurrent first calls; instances keep only
    // a raw pointer to it.
    static const std::shared_ptr<ABPlugin> shared(new ABPlugin());
    return shared;
}

ABPlugin::ABPlugin()
{
    // When the transport is playing, the trigger stops it; otherwise it plays. An unset `playing`
    // counts as not playing, and any unset action makes the trigger do nothing.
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
    // The lambda captures `this`, so the destructor removes the observer.
    m_stateObserver = NotificationCenter::defaultCenter().addObserver(
        "Model.stateDidChange", nullptr, [this](const Notification&) { modelStateDidChange(); });
}

ABPlugin::~ABPlugin() { NotificationCenter::defaultCenter().removeObserver(m_stateObserver); }

std::shared_ptr<VNAudioUnit> ABPlugin::newInstance() { return std::make_shared<ABPluginInstance>(); }

// The result of setParameters is ignored: without a "Source" key, the instance is returned
// unbound.
std::shared_ptr<VNAudioUnit> ABPlugin::newInstanceWithParameters(const Value::Dictionary& parameters)
{
    auto instance = std::make_shared<ABPluginInstance>();
    setParameters(parameters, instance.get());
    return instance;
}

Value::Dictionary ABPlugin::parametersOfInstance(VNAudioUnit* instance)
{
    // Units of any other kind give an empty dictionary.
    auto* input = dynamic_cast<ABPluginInstance*>(instance);
    return input ? Value::Dictionary { { "Source", Value(input->chosenSourceName()) } } : Value::Dictionary {};
}

// False for a unit of another kind or when "Source" is missing; other keys are ignored.
bool ABPlugin::setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance)
{
    auto* input = dynamic_cast<ABPluginInstance*>(instance);
    const auto source = parameters.find("Source");
    if (!input || source == parameters.end())
        return false;
    input->chooseSource(source->second.stringValue());
    return true;
}

std::vector<ABSource> ABPlugin::sources() const
{
    std::vector<ABSource> sources;
    // Ports are grouped by the text before the first ':', which is the whole name when there is
    // none. For example, "synth:L", "synth:R", "drum:out" give "synth" with two ports and then
    // "drum", in the order first seen.
    for (const std::string& name : JackInput::otherProgramsOutputPorts("Tessaro2-sources")) {
        const std::string owner = name.substr(0, name.find(':'));
        auto source = std::find_if(sources.begin(), sources.end(), [&](const ABSource& s) { return s.name == owner; });
        if (source == sources.end())
            source = sources.insert(sources.end(), ABSource { owner, {} });
        source->ports.push_back(name);
    }
    return sources;
}

ABPluginInstance* ABPlugin::pluginInstanceForSourceName(const std::string& name) const
{
    const auto entry = m_pluginInstances.find(name);
    return entry == m_pluginInstances.end() ? nullptr : entry->second;
}

void ABPlugin::setPluginInstance(ABPluginInstance* instance, const std::string& name)
{
    // The instance's old entry is erased so it is never listed under two names; an earlier
    // instance under `name` is overwritten, which is how a new graph's unit takes a source over.
    if (instance && instance->source())
        m_pluginInstances.erase(instance->source()->name);
    m_pluginInstances[name] = instance;
}

void ABPlugin::removePluginInstanceForSourceName(const std::string& name) { m_pluginInstances.erase(name); }

bool ABPlugin::autoAssignSourceToInstance(ABPluginInstance* instance)
{
    // An instance that is already bound succeeds without change.
    if (instance->source())
        return true;
    for (const ABSource& source : sources())
        if (!pluginInstanceForSourceName(source.name)) {
            // setSource clears the auto-assigned flag, so the caller (initialize) sets it after
            // this returns true.
            instance->setSource(source);
            m_pluginInstances[source.name] = instance;
            return true;
        }
    return false;
}

void ABPlugin::setFramesPlayed(uint64_t frames) { m_framesPlayed.store(frames, std::memory_order_relaxed); }

void ABPlugin::noteFramesPlayed(uint64_t frames)
{
    // A lock-free maximum. On a failed exchange `current` is reloaded and the loop stops once it
    // is no less than `frames`; spurious failures just retry. If the count is 1000 and threads
    // note 1200 and 1100, it ends at 1200 in either order.
    uint64_t current = m_framesPlayed.load(std::memory_order_relaxed);
    while (current < frames && !m_framesPlayed.compare_exchange_weak(current, frames, std::memory_order_relaxed)) { }
}

void ABPlugin::modelStateDidChange()
{
    // A transport function that is not set counts as state 0.
    m_recordTrigger.setState(m_transport.recording && m_transport.recording() ? 1 : 0);
    m_playTrigger.setState(m_transport.playing && m_transport.playing() ? 1 : 0);
}

// ---- instance --------------------------------------------------------------------------

// The ring as a unit in the JACK client's format (float, two channels), feeding the
// format converter: what has not arrived is silence, never what the buffer held.
class ABPluginInstance::RingReader : public VNAudioUnit {
public:
    RingReader(JackInput& input, std::atomic<bool>& resync)
        : m_input(input)
        , m_resync(resync)
    {
    }
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept override
    {
        // After a start, what piled up while nothing played is dropped: it would only
        // add to the latency for good.
        if (m_resync.exchange(false, std::memory_order_acq_rel)) {
            // Keeps one render's worth: with 5000 frames readable and 512 asked for, 4488 are
            // skipped. exchange consumes the flag, so this happens once per start.
            const size_t backlog = m_input.readable();
            if (backlog > frames)
                m_input.skip(backlog - frames);
        }
        // Only the first two buffers are read into; any later buffers are just zero-filled below.
        float* channels[2] = {};
        for (uint32_t c = 0; c < 2 && c < ioData->numberBuffers; ++c)
            channels[c] = static_cast<float*>(ioData->buffers[c].data);
        const size_t delivered = m_input.read(channels, frames);
        // Another program's samples come from outside: held to the rule of what is read
        // (VNSampleRule), a corrupt one is silence.
        for (uint32_t c = 0; c < 2 && c < ioData->numberBuffers; ++c)
            if (channels[c])
                VNSampleFormat::silenceCorrupt(channels[c], delivered);
        // Every buffer is zeroed from `delivered` to `frames`, so a short read ends in silence,
        // not stale samples.
        for (uint32_t c = 0; c < ioData->numberBuffers; ++c)
            std::fill(static_cast<float*>(ioData->buffers[c].data) + delivered,
                static_cast<float*>(ioData->buffers[c].data) + frames, 0.0f);
        // Only an empty read is flagged as silence; a partial read is not.
        if (delivered == 0)
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }

private:
    JackInput& m_input;
    std::atomic<bool>& m_resync;
};

ABPluginInstance::ABPluginInstance()
    : m_plugin(ABPlugin::plugin().get())
    , m_formatConverter(std::make_shared<VNConverterAudioUnit>())
    , m_reader(std::make_shared<RingReader>(m_input, m_resync))
{
}

ABPluginInstance::~ABPluginInstance()
{
    // The JACK client is closed here, and an auto-assigned source is released, before the members
    // go.
    if (initialized())
        uninitialize();
    // The entry is removed only if it still names this instance; another instance may have taken
    // the source over.
    if (m_source) {
        if (m_plugin->pluginInstanceForSourceName(m_source->name) == this)
            m_plugin->removePluginInstanceForSourceName(m_source->name);
    }
}

std::string ABPluginInstance::clientName() const { return m_input.clientName(); }

std::string ABPluginInstance::chosenSourceName() const
{
    // An auto-assigned source is not reported as chosen, so the saved parameters keep "" and the
    // next run takes a free source again.
    if (m_source && !m_sourceAutoassigned)
        return m_source->name;
    return m_chosenSource;
}

void ABPluginInstance::chooseSource(const std::string& name)
{
    m_chosenSource = name;
    if (!initialized())
        return; // bound when it starts: a unit that never plays takes no program from another
    bindChosenSource();
}

void ABPluginInstance::bindChosenSource()
{
    // An empty choice drops only a source the user picked; an auto-assigned one stays.
    if (m_chosenSource.empty()) {
        if (m_source && !m_sourceAutoassigned) {
            if (m_plugin->pluginInstanceForSourceName(m_source->name) == this)
                m_plugin->removePluginInstanceForSourceName(m_source->name);
            setSource(std::nullopt);
        }
        return;
    }
    if (m_source && m_source->name == m_chosenSource && !m_sourceAutoassigned)
        return;
    // A matching auto-assigned source is rebound as chosen, since setSource clears the auto flag.
    for (const ABSource& source : m_plugin->sources())
        if (source.name == m_chosenSource) {
            // The unit of the graph now playing takes the program over from the one before.
            m_plugin->setPluginInstance(this, source.name);
            setSource(source);
            return;
        }
    // With no match, any previous source stays bound.
    logLine("The inter-app source \"%s\" is not offering audio now", m_chosenSource.c_str());
}

bool ABPluginInstance::initialize()
{
    if (!VNAudioUnit::initialize())
        return false;
    if (!m_chosenSource.empty())
        bindChosenSource();
    // Auto-assignment happens only without any choice: a chosen program that is absent leaves the
    // unit unbound and silent.
    if (!m_source && m_chosenSource.empty()) {
        if (m_plugin->autoAssignSourceToInstance(this))
            m_sourceAutoassigned = true;
        else
            logLine("Can't automatically assign source for Audiobus input plugin");
    }
    Error error;
    // Binding above ran with the client closed, so setSource connected nothing; connectSource at
    // the end makes the connections. Failure paths call uninitialize, which releases an
    // auto-assigned source.
    if (!m_input.open(kClientName, kRingFrames, &error)) {
        logLine("Can't open the JACK client of the inter-app input: %s", error.description.c_str());
        uninitialize();
        return false;
    }
    // The reader yields stereo float at JACK's rate, and the converter turns it into the graph's
    // format.
    const StreamDescription clientFormat = VNSampleFormat::floatFormat(m_input.sampleRate(), 2);
    m_reader->setOutputStreamFormat(&clientFormat);
    m_formatConverter->setOutputStreamFormat(&m_outputStreamFormat);
    m_formatConverter->attach(m_reader);
    if (!m_formatConverter->initialize()) {
        logLine("Can't create format converter for the inter-app input");
        uninitialize();
        return false;
    }
    connectSource();
    return true;
}

void ABPluginInstance::uninitialize()
{
    // The converter is detached as well, so the next initialize attaches the reader again from
    // scratch.
    m_input.close();
    if (m_formatConverter->initialized())
        m_formatConverter->uninitialize();
    m_formatConverter->detach(m_reader.get());
    // Only an auto-assigned source is released; a chosen one keeps its map entry and binding, so
    // the next initialize returns early from bindChosenSource and just reconnects.
    if (m_sourceAutoassigned && m_source) {
        m_plugin->removePluginInstanceForSourceName(m_source->name);
        m_source.reset();
        m_hasSource.store(false, std::memory_order_release);
    }
    m_sourceAutoassigned = false;
    // The base class is uninitialised only if it is still initialised, so repeated calls are
    // harmless.
    if (initialized())
        VNAudioUnit::uninitialize();
}

void ABPluginInstance::setSource(std::optional<ABSource> source)
{
    // Old connections are removed only when the client is open and a source was connected.
    if (m_input.isOpen() && m_source)
        m_input.disconnectAll();
    // The flag drops to false before the optional changes, and then takes the new source's state.
    m_hasSource.store(false, std::memory_order_release);
    m_source = std::move(source);
    m_hasSource.store(m_source.has_value(), std::memory_order_release);
    m_sourceAutoassigned = false;
    if (m_input.isOpen())
        connectSource();
}

void ABPluginInstance::connectSource()
{
    if (!m_source || m_source->ports.empty())
        return;
    // A mono source feeds both inputs.
    for (size_t i = 0; i < 2; ++i) {
        // The index is clamped: with one port, both inputs take port 0; with three ports, only the
        // first two are used.
        const std::string& from = m_source->ports[std::min(i, m_source->ports.size() - 1)];
        if (!m_input.connect(from, uint32_t(i)))
            logLine("Can't connect %s to the inter-app input", from.c_str());
    }
}

bool ABPluginInstance::start()
{
    if (!VNAudioUnit::start())
        return false;
    // Only this unit's count restarts; the plug-in's maximum is reset only through
    // setFramesPlayed.
    m_framesPlayed = 0;
    // Release pairs with the reader's acq_rel exchange on its next render.
    m_resync.store(true, std::memory_order_release);
    return true;
}

VNStatus ABPluginInstance::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_hasSource.load(std::memory_order_acquire) || !m_formatConverter->initialized()) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // Counts every rendered frame, including those the ring filled with silence.
    m_framesPlayed += frames;
    m_plugin->noteFramesPlayed(m_framesPlayed);
    // The converter pulls from the RingReader, which reads the ring.
    return VNAudioUnit::pull(*m_formatConverter, ioData, frames, timestamp, flags);
}
