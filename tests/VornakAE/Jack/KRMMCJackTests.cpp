#include "KRMIDIClient.h"
#include "KRMMC.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A JACK client with one MIDI input that keeps the bytes of the first events it gets,
// in memory set aside before activation.
class MidiReader {
public:
    ~MidiReader()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open("t2-mmc-reader", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_port = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(m_client, &MidiReader::process, this);
        return m_port && jack_activate(m_client) == 0;
    }
    std::string portName() const { return jack_port_name(m_port); }
    jack_client_t* client() const { return m_client; }
    // Events received so far, each as its bytes.
    std::vector<std::vector<uint8_t>> events() const
    {
        std::vector<std::vector<uint8_t>> out;
        const size_t count = std::min<size_t>(m_count.load(std::memory_order_acquire), kMaxEvents);
        for (size_t i = 0; i < count; ++i)
            out.emplace_back(m_events[i].bytes, m_events[i].bytes + m_events[i].size);
        return out;
    }

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto* reader = static_cast<MidiReader*>(self);
        void* buffer = jack_port_get_buffer(reader->m_port, frames);
        const uint32_t n = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t event;
            const size_t slot = reader->m_count.load(std::memory_order_relaxed);
            if (jack_midi_event_get(&event, buffer, i) != 0 || slot >= kMaxEvents)
                continue;
            auto& kept = reader->m_events[slot];
            kept.size = std::min(event.size, sizeof kept.bytes);
            std::memcpy(kept.bytes, event.buffer, kept.size);
            reader->m_count.store(slot + 1, std::memory_order_release);
        }
        return 0;
    }
    static constexpr size_t kMaxEvents = 64;
    struct Event {
        uint8_t bytes[32];
        size_t size = 0;
    };
    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    Event m_events[kMaxEvents];
    std::atomic<size_t> m_count {0};
};

// Waits, without judging how long it takes, for a condition, up to a generous limit.
template <typename F> bool eventually(F&& condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace

TEST(KRMMCJack, PlayReachesAJackMidiReader)
{
    auto client = KRMIDIClient::create();
    ASSERT_NE(client, nullptr) << "the JACK fixture's server should give a MIDI client";
    EXPECT_EQ(client->backend(), MidiOutput::Backend::Jack);
    auto mmc = KRMMC::create(client.get());
    ASSERT_NE(mmc, nullptr);

    MidiReader reader;
    ASSERT_TRUE(reader.open());
    const char** ports = jack_get_ports(reader.client(), "T2-MMC$", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    ASSERT_NE(ports, nullptr);
    ASSERT_NE(ports[0], nullptr);
    ASSERT_EQ(jack_connect(reader.client(), ports[0], reader.portName().c_str()), 0) << ports[0];
    jack_free(ports);

    // Sent until one arrives: a message sent in a cycle the dummy driver loses is gone.
    const std::vector<uint8_t> play {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7};
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(mmc->sendCommand(KRMMC::Play), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !reader.events().empty();
    }));
    for (const auto& event : reader.events())
        EXPECT_EQ(event, play);
}
