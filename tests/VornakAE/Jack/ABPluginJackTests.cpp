#include "../EngineTestSupport.h"
#include "ABPlugin.h"
#include "AudioDevice.h"
#include "JackOutput.h"
#include "JackProbe.h"
#include "PrivateJackServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace EngineTest;

namespace {

// Another program: plays `offset + JackProbeSignal::at(k)` on its first port and the
// negation on its second, k counting its own frames, and counts the xruns it is told of.
class SourceProgram {
public:
    SourceProgram(const std::string& name, float offset)
        : m_name(name)
        , m_offset(offset)
    {
    }
    ~SourceProgram() { close(); }
    // A loaded server may refuse a new client ("Cannot create new client"): tried again.
    bool open()
    {
        close();
        jack_status_t status;
        m_client = jack_client_open(m_name.c_str(), jack_options_t(JackNoStartServer | JackUseExactName), &status);
        if (!m_client)
            return false;
        m_ports[0] = jack_port_register(m_client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_ports[1] = jack_port_register(m_client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &SourceProgram::process, this);
        jack_set_xrun_callback(m_client, &SourceProgram::xrun, this);
        if (m_ports[0] && m_ports[1] && jack_activate(m_client) == 0)
            return true;
        close();
        return false;
    }
    void close()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    const std::string& name() const { return m_name; }
    uint64_t xruns() const { return m_xruns.load(); }
    uint64_t framesPlayed() const { return m_frame.load(std::memory_order_acquire); }
    float offset() const { return m_offset; }
    // The frame a sample of a program's first port was played at, or -1 when it is not one of its.
    static int64_t frameOf(float sample, float offset)
    {
        const float value = sample - offset;
        if (!(value > 0.0f && value <= 0.5f))
            return -1;
        const int64_t frame = JackProbeSignal::frameOf(value);
        return JackProbeSignal::at(uint64_t(frame)) + offset == sample ? frame : -1;
    }

private:
    static int process(jack_nframes_t frames, void* context)
    {
        auto& self = *static_cast<SourceProgram*>(context);
        auto* left = static_cast<float*>(jack_port_get_buffer(self.m_ports[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(self.m_ports[1], frames));
        const uint64_t start = self.m_frame.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            left[i] = self.m_offset + JackProbeSignal::at(start + i);
            right[i] = -left[i];
        }
        self.m_frame.store(start + frames, std::memory_order_release);
        return 0;
    }
    static int xrun(void* context)
    {
        ++static_cast<SourceProgram*>(context)->m_xruns;
        return 0;
    }

    std::string m_name;
    float m_offset;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_ports[2] = {};
    std::atomic<uint64_t> m_frame { 0 };
    std::atomic<uint64_t> m_xruns { 0 };
};

std::string describe(const std::vector<ABSource>& sources)
{
    std::string text = std::to_string(sources.size()) + " sources:";
    for (const ABSource& source : sources) {
        text += " " + source.name + " (";
        for (const std::string& port : source.ports)
            text += " " + port;
        text += " )";
    }
    return text;
}

// Waits until `plugin` lists `count` programs, each with its two ports (a client's ports
// are listed a moment after it is made, on a loaded server); `sources` holds the list.
::testing::AssertionResult listsPrograms(ABPlugin& plugin, size_t count, std::vector<ABSource>& sources)
{
    return JackTest::waitFor(
        std::to_string(count) + " programs listed with their two ports",
        [&] {
            sources = plugin.sources();
            return sources.size() == count
                && std::all_of(sources.begin(), sources.end(), [](const ABSource& s) { return s.ports.size() == 2; });
        },
        [&] { return describe(sources); });
}

// Waits until the server lists both of an instance's inputs connected to the program's
// outputs, and the program has played `cycles` cycles more: a cycle in which only one
// of them was connected delivers the left channel without its mirror, which the
// instance's start drops with the rest of the backlog.
::testing::AssertionResult connectedAndFlowing(
    const JackGraphReader& graph, const ABPluginInstance& instance, const SourceProgram& program, uint64_t cycles = 4)
{
    const std::string client = instance.clientName();
    auto both = [&] {
        return graph.connected(program.name() + ":out_1", client + ":in_1")
            && graph.connected(program.name() + ":out_2", client + ":in_2");
    };
    if (auto connected = JackTest::waitFor(
            program.name() + "'s outputs connected to " + client, both, [&] { return graph.describe(client + ":.*"); });
        !connected)
        return connected;
    const uint64_t from = program.framesPlayed();
    return JackTest::waitFor(
        std::to_string(cycles) + " cycles of " + program.name() + " after the connection",
        [&] { return program.framesPlayed() >= from + cycles * 256; },
        [&] {
            return program.name() + " at frame " + std::to_string(program.framesPlayed()) + " from "
                + std::to_string(from);
        });
}

// What one instance delivered, checked as it arrives. The first pulls after a start
// are read but not judged: a start keeps the newest period of what piled up since the
// connection (the ring takes a few seconds of it), and what comes next may follow it
// with a gap when the instance was started that long after.
struct Listener {
    float offset; // the program's
    std::shared_ptr<ABPluginInstance> instance;
    uint64_t delivered = 0; // frames of the source's signal
    uint64_t breaks = 0; // places where the next frame of the signal was not the next one played
    uint64_t stale = 0; // samples of what the buffer held before the pull
    uint64_t torn = 0; // other samples that are neither silence nor the source's signal
    int64_t last = -1;
    int unjudgedPulls = 2;

    void pull(Buffers& out, uint32_t frames)
    {
        out.reset(frames);
        for (uint32_t c = 0; c < 2; ++c)
            std::fill_n(static_cast<float*>(out.list.buffers[c].data), frames, 9.0f); // stale memory
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*instance, &out.list, frames, &flags), 0);
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return;
        const bool judged = unjudgedPulls == 0;
        if (!judged)
            --unjudgedPulls;
        for (uint32_t i = 0; i < frames; ++i) {
            const float left = out.channel(0)[i], right = out.channel(1)[i];
            if (left == 0.0f && right == 0.0f)
                continue;
            if (left == 9.0f || right == 9.0f) {
                ++stale;
                continue;
            }
            const int64_t frame = SourceProgram::frameOf(left, offset);
            if (frame < 0 || right != -left) {
                torn += judged;
                continue;
            }
            if (judged && last >= 0 && frame != last + 1)
                ++breaks;
            last = frame;
            delivered += judged;
        }
    }
};

class ABPluginJackTest : public JackTest::JackFixtureTest { };

TEST_F(ABPluginJackTest, EachInstanceHearsItsOwnProgramSampleForSample)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2abin");
    auto first = std::make_unique<SourceProgram>("abFirst", 0.0f);
    auto second = std::make_unique<SourceProgram>("abSecond", 0.5f);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return first->open(); }));
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return second->open(); }));
    const JackGraphReader graph;
    ASSERT_TRUE(graph.isOpen());

    auto plugin = ABPlugin::plugin();
    std::vector<ABSource> sources;
    ASSERT_TRUE(listsPrograms(*plugin, 2, sources));
    EXPECT_EQ(sources[0], (ABSource { "abFirst", { "abFirst:out_1", "abFirst:out_2" } }));
    EXPECT_EQ(sources[1].name, "abSecond");

    // Unbound instances take the free programs in order; a third finds none and plays silence.
    const StreamDescription format = floatFormat(AudioDevice::jackServerSampleRate(), 2);
    std::shared_ptr<ABPluginInstance> instances[3];
    for (auto& instance : instances) {
        instance = std::static_pointer_cast<ABPluginInstance>(plugin->newInstance());
        instance->setOutputStreamFormat(&format);
    }
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return instances[0]->initialize(); }));
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return instances[1]->initialize(); }));
    testing::internal::CaptureStderr();
    const bool third = JackTest::opensWithRetries([&] { return instances[2]->initialize(); });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third) << log;
    EXPECT_NE(log.find("Can't automatically assign source for Audiobus input plugin"), std::string::npos) << log;
    ASSERT_TRUE(instances[0]->source() && instances[1]->source());
    EXPECT_EQ(instances[0]->source()->name, "abFirst");
    EXPECT_EQ(instances[1]->source()->name, "abSecond");
    EXPECT_FALSE(instances[2]->source());
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abFirst"), instances[0].get());
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abSecond"), instances[1].get());
    ASSERT_TRUE(connectedAndFlowing(graph, *instances[0], *first));
    ASSERT_TRUE(connectedAndFlowing(graph, *instances[1], *second));

    Listener listeners[2] = { { first->offset(), instances[0] }, { second->offset(), instances[1] } };
    for (auto& instance : instances)
        ASSERT_TRUE(instance->start());
    Buffers out(2, 512);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((listeners[0].delivered < JackTest::kMinimumClean || listeners[1].delivered < JackTest::kMinimumClean)
        && std::chrono::steady_clock::now() < deadline) {
        for (Listener& listener : listeners)
            ASSERT_NO_FATAL_FAILURE(listener.pull(out, 512));
        // The third instance: silence, flagged, whatever the buffer held.
        out.reset(512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*instances[2], &out.list, 512, &flags), 0);
        ASSERT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Each program hears of every xrun: a disturbed cycle counts twice here.
    const uint64_t xruns = first->xruns() + second->xruns();
    for (const Listener& listener : listeners) {
        SCOPED_TRACE(listener.instance->source()->name);
        EXPECT_GE(listener.delivered, JackTest::kMinimumClean);
        EXPECT_EQ(listener.stale, 0u);
        // A cycle the server skipped may cut the signal (and repeat a period) once each,
        // and may hand an instance a period its program was still writing, whose two
        // channels then disagree: never without an xrun.
        EXPECT_LE(listener.breaks, 2 * xruns) << xruns << " xruns";
        EXPECT_LE(listener.torn, 256 * xruns) << xruns << " xruns";
    }
    EXPECT_GE(plugin->framesPlayed(), listeners[0].delivered);

    // The first program quits: what it sent still plays, in order, then only zeros,
    // never what a buffer held before.
    const std::string firstInstance = instances[0]->clientName();
    // What the first program heard until it quit: its last periods, still in the ring, may
    // come from a cycle disturbed after the first phase was judged.
    const uint64_t firstXruns = first->xruns();
    first.reset();
    ASSERT_TRUE(JackTest::waitFor(
        "the quitting program's connections to go",
        [&] { return !graph.connected("abFirst:out_1", firstInstance + ":in_1"); },
        [&] { return graph.describe(firstInstance + ":.*"); }));
    const uint64_t breaks = listeners[0].breaks;
    const uint64_t xrunsBefore = second->xruns();
    for (int cycle = 0; cycle < 400; ++cycle)
        ASSERT_NO_FATAL_FAILURE(listeners[0].pull(out, 512));
    // Every break since the first phase was judged needs an xrun since then.
    EXPECT_LE(listeners[0].breaks, breaks + 2 * (firstXruns + second->xruns() - xruns));
    // What the ring held at the quit may come from a disturbed cycle of the first phase.
    EXPECT_LE(listeners[0].torn, 256 * (xruns + 2 * (second->xruns() - xrunsBefore)));
    EXPECT_EQ(listeners[0].stale, 0u);
    out.reset(512);
    uint32_t flags = 0;
    ASSERT_EQ(guardedPull(*instances[0], &out.list, 512, &flags), 0);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_TRUE(out.channel(0)[i] == 0.0f && out.channel(1)[i] == 0.0f) << i;

    // Releasing an automatic assignment frees the program for the next instance.
    instances[1]->uninitialize();
    EXPECT_FALSE(instances[1]->source());
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abSecond"), nullptr);
    instances[2]->uninitialize();
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return instances[2]->initialize(); }));
    ASSERT_TRUE(instances[2]->source());
    EXPECT_EQ(instances[2]->source()->name, "abSecond");
    for (auto& instance : instances)
        if (instance->initialized())
            instance->uninitialize();
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abFirst"), nullptr);
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abSecond"), nullptr);
}

// The programs a track may take its input from are the other programs' clients: never a
// client of this process, whatever the server named it, even when another program holds
// the very name this process asked for; nor the hardware's capture.
TEST_F(ABPluginJackTest, OtherProgramsAreTheClientsThisProcessDoesNotHold)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2abown");
    // Another program took the device's usual client name first.
    SourceProgram namesake("Tessaro2", 0.0f);
    SourceProgram other("abOther", 0.5f);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return namesake.open(); }));
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return other.open(); }));

    // This process's own: the device on JACK (granted another name than the one it asked
    // for), the published output and an inter-app input.
    AudioDevice device;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Jack;
    options.clientName = "Tessaro2";
    Error error;
    ASSERT_TRUE(JackTest::opensWithRetries([&] {
        return device.open(options, { 48000, 256, 2, 1 }, &JackTest::silence, nullptr, &error);
    })) << error.description;
    JackOutput published;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return published.open("Vornak-Tessaro2", &error); }))
        << error.description;
    auto plugin = ABPlugin::plugin();
    auto input = std::static_pointer_cast<ABPluginInstance>(plugin->newInstance());
    const StreamDescription format = floatFormat(48000, 2);
    input->setOutputStreamFormat(&format);
    input->chooseSource("abOther");
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return input->initialize(); }));

    const JackGraphReader graph;
    ASSERT_TRUE(graph.isOpen());
    std::string deviceClient;
    ASSERT_TRUE(JackTest::waitFor(
        "the device's client under a name of its own, and the published ports",
        [&] {
            const auto ports = graph.ports("^Tessaro2-.*:outport 0$");
            deviceClient = ports.empty() ? "" : ports[0].substr(0, ports[0].find(':'));
            return !deviceClient.empty() && !graph.ports("^Vornak-Tessaro2:out_2$").empty();
        },
        [&] { return graph.describe(".*"); }));

    std::vector<ABSource> sources;
    EXPECT_TRUE(listsPrograms(*plugin, 2, sources));
    EXPECT_EQ(sources,
        (std::vector<ABSource> { { "Tessaro2", { "Tessaro2:out_1", "Tessaro2:out_2" } },
            { "abOther", { "abOther:out_1", "abOther:out_2" } } }))
        << describe(sources) << "; the device is " << deviceClient;
    ASSERT_TRUE(input->source());
    EXPECT_EQ(input->source()->name, "abOther");

    // Once this process lets go of its clients, the names are no longer its own.
    input->uninitialize();
    published.close();
    device.close();
    SourceProgram later(deviceClient, 0.25f);
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return later.open(); }));
    EXPECT_TRUE(listsPrograms(*plugin, 3, sources)) << "a program that took the device's former name";
}

} // namespace
