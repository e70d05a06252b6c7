#include "ABPlugin.h"
#include "../EngineTestSupport.h"
#include "JackProbe.h"
#include "PrivateJackServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

using namespace EngineTest;

namespace {

// Another program: plays `offset + JackProbeSignal::at(k)` on its first port and the
// negation on its second, k counting its own frames, and counts the xruns it is told of.
class SourceProgram {
public:
    SourceProgram(const std::string& name, float offset)
        : m_offset(offset)
    {
        jack_status_t status;
        m_client = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackUseExactName), &status);
        if (!m_client)
            return;
        m_ports[0] = jack_port_register(m_client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_ports[1] = jack_port_register(m_client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &SourceProgram::process, this);
        jack_set_xrun_callback(m_client, &SourceProgram::xrun, this);
        jack_activate(m_client);
    }
    ~SourceProgram()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    bool open() const { return m_client != nullptr; }
    uint64_t xruns() const { return m_xruns.load(); }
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
        for (jack_nframes_t i = 0; i < frames; ++i) {
            left[i] = self.m_offset + JackProbeSignal::at(self.m_frame + i);
            right[i] = -left[i];
        }
        self.m_frame += frames;
        return 0;
    }
    static int xrun(void* context)
    {
        ++static_cast<SourceProgram*>(context)->m_xruns;
        return 0;
    }

    float m_offset;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_ports[2] = {};
    uint64_t m_frame = 0;
    std::atomic<uint64_t> m_xruns {0};
};

// What one instance delivered, checked as it arrives.
struct Listener {
    float offset; // the program's
    std::shared_ptr<ABPluginInstance> instance;
    uint64_t delivered = 0; // frames of the source's signal
    uint64_t breaks = 0;    // places where the next frame of the signal was not the next one played
    uint64_t foreign = 0;   // samples that are neither silence nor the source's signal
    int64_t last = -1;

    void pull(Buffers& out, uint32_t frames)
    {
        out.reset(frames);
        for (uint32_t c = 0; c < 2; ++c)
            std::fill_n(static_cast<float*>(out.list.buffers[c].data), frames, 9.0f); // stale memory
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*instance, &out.list, frames, &flags), 0);
        if (flags & kAudioUnitRenderAction_OutputIsSilence)
            return;
        for (uint32_t i = 0; i < frames; ++i) {
            const float left = out.channel(0)[i], right = out.channel(1)[i];
            if (left == 0.0f && right == 0.0f)
                continue;
            const int64_t frame = SourceProgram::frameOf(left, offset);
            if (frame < 0 || right != -left) {
                ++foreign;
                continue;
            }
            if (last >= 0 && frame != last + 1)
                ++breaks;
            last = frame;
            ++delivered;
        }
    }
};

class ABPluginJackTest : public JackTest::JackFixtureTest {};

TEST_F(ABPluginJackTest, EachInstanceHearsItsOwnProgramSampleForSample)
{
    PrivateJackServer server("t2abin");
    const auto running = server.waitUntilRunning();
    if (!running && server.refusedForRoom())
        GTEST_SKIP() << "JACK's registry of servers on this machine is full";
    ASSERT_TRUE(running);
    auto first = std::make_unique<SourceProgram>("abFirst", 0.0f);
    auto second = std::make_unique<SourceProgram>("abSecond", 0.5f);
    ASSERT_TRUE(first->open() && second->open());

    auto plugin = ABPlugin::plugin();
    const auto sources = plugin->sources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0], (ABSource {"abFirst", {"abFirst:out_1", "abFirst:out_2"}}));
    EXPECT_EQ(sources[1].name, "abSecond");

    // Unbound instances take the free programs in order; a third finds none and plays silence.
    const StreamDescription format = floatFormat(AudioDevice::jackServerSampleRate(), 2);
    std::shared_ptr<ABPluginInstance> instances[3];
    for (auto& instance : instances) {
        instance = std::static_pointer_cast<ABPluginInstance>(plugin->newInstance());
        instance->setOutputStreamFormat(&format);
    }
    ASSERT_TRUE(instances[0]->initialize());
    ASSERT_TRUE(instances[1]->initialize());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(instances[2]->initialize());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Can't automatically assign source for Audiobus input plugin"),
              std::string::npos);
    ASSERT_TRUE(instances[0]->source() && instances[1]->source());
    EXPECT_EQ(instances[0]->source()->name, "abFirst");
    EXPECT_EQ(instances[1]->source()->name, "abSecond");
    EXPECT_FALSE(instances[2]->source());
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abFirst"), instances[0].get());
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abSecond"), instances[1].get());

    Listener listeners[2] = {{first->offset(), instances[0]}, {second->offset(), instances[1]}};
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
    const uint64_t xruns = first->xruns() + second->xruns();
    for (const Listener& listener : listeners) {
        SCOPED_TRACE(listener.instance->source()->name);
        EXPECT_GE(listener.delivered, JackTest::kMinimumClean);
        EXPECT_EQ(listener.foreign, 0u);
        // A cycle the server skipped may cut the signal (and repeat a period) once each.
        EXPECT_LE(listener.breaks, 2 * xruns) << xruns << " xruns";
    }
    EXPECT_GE(plugin->framesPlayed(), listeners[0].delivered);

    // The first program quits: what it sent still plays, in order, then only zeros,
    // never what a buffer held before.
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t breaks = listeners[0].breaks;
    const uint64_t xrunsBefore = second->xruns();
    for (int cycle = 0; cycle < 400; ++cycle)
        ASSERT_NO_FATAL_FAILURE(listeners[0].pull(out, 512));
    EXPECT_LE(listeners[0].breaks, breaks + 2 * (second->xruns() - xrunsBefore));
    EXPECT_EQ(listeners[0].foreign, 0u);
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
    ASSERT_TRUE(instances[2]->initialize());
    ASSERT_TRUE(instances[2]->source());
    EXPECT_EQ(instances[2]->source()->name, "abSecond");
    for (auto& instance : instances)
        if (instance->initialized())
            instance->uninitialize();
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abFirst"), nullptr);
    EXPECT_EQ(plugin->pluginInstanceForSourceName("abSecond"), nullptr);
}

} // namespace
